#pragma once

// Host parameters: how a real value maps to the host's normalised 0..1 value
// (taper delegates), how it is shown (display delegates), the parameter that
// holds one value, and the manager that owns an effect's parameters.
//
// A parameter's value is read and written atomically: hosts update
// parameters on their own threads while the plug-in reads them on the audio
// and message threads.

#include "platform/aax/AaxTypes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

// ---------------------------------------------------------------- tapers

/** Maps a real value to the normalised 0..1 value and back. */
template <typename T>
class AAX_ITaperDelegate
{
public:
    virtual ~AAX_ITaperDelegate() = default;
    virtual std::unique_ptr<AAX_ITaperDelegate> Clone() const = 0;
    virtual T GetMinimumValue() const = 0;
    virtual T GetMaximumValue() const = 0;
    /** The value brought into the parameter's range (and precision). */
    virtual T ConstrainRealValue (T value) const = 0;
    /** normalised is finite; values outside 0..1 give the range's ends. */
    virtual T NormalizedToReal (double normalised) const = 0;
    virtual double RealToNormalized (T value) const = 0;
};

/** Two states: false is 0, true is 1; a normalised value from 0.5 up is true. */
template <typename T>
class AAX_CBinaryTaperDelegate final : public AAX_ITaperDelegate<T>
{
public:
    std::unique_ptr<AAX_ITaperDelegate<T>> Clone() const override
    {
        return std::make_unique<AAX_CBinaryTaperDelegate> (*this);
    }
    T GetMinimumValue() const override { return T (false); }
    T GetMaximumValue() const override { return T (true); }
    T ConstrainRealValue (T value) const override { return T (value != T (false)); }
    T NormalizedToReal (double normalised) const override { return T (normalised >= 0.5); }
    double RealToNormalized (T value) const override { return value != T (false) ? 1.0 : 0.0; }
};

/** Straight line from minimum (0) to maximum (1). RealPrecision > 0 rounds
    real values to the nearest 1 / RealPrecision; 0 leaves them unrounded. */
template <typename T, std::int32_t RealPrecision = 1000>
class AAX_CLinearTaperDelegate final : public AAX_ITaperDelegate<T>
{
public:
    AAX_CLinearTaperDelegate (T minimum, T maximum)
        : lo (std::min (minimum, maximum)), hi (std::max (minimum, maximum))
    {
    }

    std::unique_ptr<AAX_ITaperDelegate<T>> Clone() const override
    {
        return std::make_unique<AAX_CLinearTaperDelegate> (*this);
    }
    T GetMinimumValue() const override { return lo; }
    T GetMaximumValue() const override { return hi; }

    T ConstrainRealValue (T value) const override
    {
        if constexpr (RealPrecision > 0)
            value = T (std::round (double (value) * RealPrecision) / RealPrecision);
        return std::clamp (value, lo, hi);
    }

    T NormalizedToReal (double normalised) const override
    {
        return ConstrainRealValue (T (double (lo) + normalised * (double (hi) - double (lo))));
    }

    double RealToNormalized (T value) const override
    {
        if (hi == lo)
            return 0.0;
        return (double (ConstrainRealValue (value)) - double (lo)) / (double (hi) - double (lo));
    }

private:
    T lo, hi;
};

// ---------------------------------------------------------------- displays

/** The text a host shows for a real value. */
template <typename T>
class AAX_IDisplayDelegate
{
public:
    virtual ~AAX_IDisplayDelegate() = default;
    virtual std::unique_ptr<AAX_IDisplayDelegate> Clone() const = 0;
    /** False, with text untouched, when text is null. */
    virtual bool ValueToString (T value, std::string* text) const = 0;
};

/** One text for false, another for true. */
template <typename T>
class AAX_CBinaryDisplayDelegate final : public AAX_IDisplayDelegate<T>
{
public:
    AAX_CBinaryDisplayDelegate (const char* falseText, const char* trueText)
        : offText (falseText), onText (trueText)
    {
    }

    std::unique_ptr<AAX_IDisplayDelegate<T>> Clone() const override
    {
        return std::make_unique<AAX_CBinaryDisplayDelegate> (*this);
    }

    bool ValueToString (T value, std::string* text) const override
    {
        if (text == nullptr)
            return false;
        *text = value != T (false) ? onText : offText;
        return true;
    }

private:
    std::string offText, onText;
};

/** The number with Precision decimals, then SpaceAfter blanks. */
template <typename T, std::uint32_t Precision = 2, std::uint32_t SpaceAfter = 0>
class AAX_CNumberDisplayDelegate final : public AAX_IDisplayDelegate<T>
{
public:
    std::unique_ptr<AAX_IDisplayDelegate<T>> Clone() const override
    {
        return std::make_unique<AAX_CNumberDisplayDelegate> (*this);
    }

    bool ValueToString (T value, std::string* text) const override
    {
        if (text == nullptr)
            return false;
        char number[64];
        std::snprintf (number, sizeof (number), "%.*f", int (Precision), double (value));
        *text = number + std::string (SpaceAfter, ' ');
        return true;
    }
};

/** Another display's text followed by a unit, written as given (" dB"). */
template <typename T>
class AAX_CUnitDisplayDelegateDecorator final : public AAX_IDisplayDelegate<T>
{
public:
    AAX_CUnitDisplayDelegateDecorator (const AAX_IDisplayDelegate<T>& inner, const char* unitText)
        : shown (inner.Clone()), unit (unitText)
    {
    }

    AAX_CUnitDisplayDelegateDecorator (const AAX_CUnitDisplayDelegateDecorator& other)
        : shown (other.shown->Clone()), unit (other.unit)
    {
    }

    std::unique_ptr<AAX_IDisplayDelegate<T>> Clone() const override
    {
        return std::make_unique<AAX_CUnitDisplayDelegateDecorator> (*this);
    }

    bool ValueToString (T value, std::string* text) const override
    {
        if (! shown->ValueToString (value, text))
            return false;
        *text += unit;
        return true;
    }

private:
    std::unique_ptr<AAX_IDisplayDelegate<T>> shown;
    std::string unit;
};

// ---------------------------------------------------------------- parameters

/** One host parameter as the host and the plug-in see it, whatever its type. */
class AAX_IParameter
{
public:
    virtual ~AAX_IParameter() = default;

    virtual const std::string& Identifier() const = 0;
    virtual const std::string& Name() const = 0;
    virtual bool Automatable() const = 0;

    virtual std::uint32_t GetNumberOfSteps() const = 0;
    virtual void SetNumberOfSteps (std::uint32_t steps) = 0;
    virtual AAX_EParameterType GetType() const = 0;
    virtual void SetType (AAX_EParameterType type) = 0;

    virtual double GetNormalizedValue() const = 0;
    /** Stores the value, brought into 0..1 and the parameter's range. False,
        with the value kept, when the value is not finite. */
    virtual bool SetNormalizedValue (double normalised) = 0;
    virtual double GetNormalizedDefaultValue() const = 0;
    virtual void SetToDefaultValue() = 0;

    /** The current value as a float or bool: false, with value untouched, when
        value is null or the parameter holds another type. */
    virtual bool GetValueAsFloat (float* value) const = 0;
    virtual bool GetValueAsBool (bool* value) const = 0;

    /** Conversions between real and normalised values, without storing; false
        when the parameter holds another type or out is null. */
    virtual bool GetNormalizedValueFromFloat (float value, double* normalised) const = 0;
    virtual bool GetNormalizedValueFromBool (bool value, double* normalised) const = 0;

    /** The display text of the current value; false when text is null. */
    virtual bool GetValueString (std::string* text) const = 0;
};

/** A parameter holding one value of type T (bool or float). */
template <typename T>
class AAX_CParameter final : public AAX_IParameter
{
    static_assert (std::is_same_v<T, bool> || std::is_same_v<T, float>);

public:
    AAX_CParameter (AAX_CParamID identifier, const char* name, T defaultValue,
                    const AAX_ITaperDelegate<T>& taper, const AAX_IDisplayDelegate<T>& display,
                    bool automatable)
        : id (identifier), label (name), taperer (taper.Clone()), shower (display.Clone()),
          fallback (taperer->ConstrainRealValue (defaultValue)), value (fallback),
          automated (automatable)
    {
    }

    const std::string& Identifier() const override { return id; }
    const std::string& Name() const override { return label; }
    bool Automatable() const override { return automated; }

    std::uint32_t GetNumberOfSteps() const override { return steps; }
    void SetNumberOfSteps (std::uint32_t count) override { steps = count; }
    AAX_EParameterType GetType() const override { return type; }
    void SetType (AAX_EParameterType kind) override { type = kind; }

    T GetValue() const { return value.load(); }
    void SetValue (T real) { value.store (taperer->ConstrainRealValue (real)); }

    double GetNormalizedValue() const override { return taperer->RealToNormalized (value.load()); }

    bool SetNormalizedValue (double normalised) override
    {
        if (! std::isfinite (normalised))
            return false;
        value.store (taperer->NormalizedToReal (std::clamp (normalised, 0.0, 1.0)));
        return true;
    }

    double GetNormalizedDefaultValue() const override { return taperer->RealToNormalized (fallback); }
    void SetToDefaultValue() override { value.store (fallback); }

    bool GetValueAsFloat (float* out) const override { return read<float> (out); }
    bool GetValueAsBool (bool* out) const override { return read<bool> (out); }

    bool GetNormalizedValueFromFloat (float real, double* normalised) const override
    {
        return toNormalised<float> (real, normalised);
    }
    bool GetNormalizedValueFromBool (bool real, double* normalised) const override
    {
        return toNormalised<bool> (real, normalised);
    }

    bool GetValueString (std::string* text) const override { return shower->ValueToString (value.load(), text); }

private:
    template <typename U>
    bool read (U* out) const
    {
        if constexpr (std::is_same_v<T, U>)
        {
            if (out == nullptr)
                return false;
            *out = value.load();
            return true;
        }
        return false;
    }

    template <typename U>
    bool toNormalised (U real, double* normalised) const
    {
        if constexpr (std::is_same_v<T, U>)
        {
            if (normalised == nullptr)
                return false;
            *normalised = taperer->RealToNormalized (real);
            return true;
        }
        return false;
    }

    std::string id, label;
    std::unique_ptr<AAX_ITaperDelegate<T>> taperer;
    std::unique_ptr<AAX_IDisplayDelegate<T>> shower;
    T fallback;
    std::atomic<T> value;
    bool automated;
    std::uint32_t steps = 0;
    AAX_EParameterType type = AAX_eParameterType_Continuous;
};

/** Owns an effect's parameters, in the order they were added. */
class AAX_CParameterManager
{
public:
    /** Takes the parameter; false (and the parameter deleted) when it is null
        or its identifier is taken already. */
    bool AddParameter (std::unique_ptr<AAX_IParameter> parameter)
    {
        if (parameter == nullptr || GetParameterByID (parameter->Identifier().c_str()) != nullptr)
            return false;
        parameters.push_back (std::move (parameter));
        return true;
    }

    /** Null for a null or unknown identifier. */
    AAX_IParameter* GetParameterByID (AAX_CParamID identifier) const
    {
        if (identifier == nullptr)
            return nullptr;
        for (auto& p : parameters)
            if (p->Identifier() == identifier)
                return p.get();
        return nullptr;
    }

    std::int32_t NumParameters() const { return std::int32_t (parameters.size()); }

    /** Null outside 0 .. NumParameters() - 1. */
    AAX_IParameter* GetParameterByIndex (std::int32_t index) const
    {
        return index >= 0 && index < NumParameters() ? parameters[size_t (index)].get() : nullptr;
    }

private:
    std::vector<std::unique_ptr<AAX_IParameter>> parameters;
};
