#pragma once

// The row of channel buttons above the map: "ALL", then one text tab per
// channel of the current captures. It chooses which channel the map, the data
// lanes and playback follow, and hides itself for single-channel material.
//
// Message thread only. Built and placed by the editor, which installs
// onChannel and calls setLayout whenever the captures change and setSelected
// when it chooses a channel itself. The members below are the editor's to
// read; they change only through setLayout, setSelected and clicks.

#include "engine/capture/ChannelLayout.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kvr
{

class ChannelStrip : public juce::Component
{
public:
    ChannelStrip();
    ~ChannelStrip() override;

    /** Called with the channel the user clicked (-1 = all channels), only when
        it differs from the chosen one; never called by setLayout or
        setSelected. Unset: clicks still choose, nothing is reported. */
    std::function<void (int channel)> onChannel;

    /** Element 0 is "ALL" while the strip is shown, element k + 1 channel k.
        Empty while hidden. */
    juce::OwnedArray<juce::TextButton> buttons;

    /** The layout the buttons were built from; empty at construction. */
    ChannelLayout layout;

    /** The chosen channel, -1 (all) at construction. While the strip is shown,
        the button at selected + 1 is the only one toggled on. */
    int selected = -1;

    /** Rebuilds the buttons when the channel names differ from the current
        ones (a new layout name alone changes nothing, tooltips included).
        Two or more channels: "ALL" and one button per channel, the strip shown;
        a chosen channel the new layout lacks falls back to -1 without a call
        to onChannel. One channel or none: the buttons are deleted and the
        strip hidden; selected keeps its value. */
    void setLayout (const ChannelLayout& newLayout);

    /** Chooses a channel without calling onChannel. A channel outside -1 to
        the layout's channel count - 1 chooses -1 (all), so that a button is
        always on and nobody reads a channel that is not there. */
    void setSelected (int channel);

    /** The width of the button for a text: 44 px for "ALL" (a channel of that
        name too), else max(8 px per character, 22 px) + 12 px. */
    static int buttonWidth (const juce::String& text);

    void resized() override;
    void paint (juce::Graphics&) override;

private:
    void addButton (const juce::String& name, int channel);
    void choose (int channel);
    void showSelection();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChannelStrip)
};

} // namespace kvr
