#include "host/app/FileArgument.h"

#include <filesystem>

namespace kvr::host
{

juce::File fileArgument (const std::string& text)
{
    namespace fs = std::filesystem;
    fs::path path (text);
    if (path.is_relative())
        path = fs::path (juce::File::getCurrentWorkingDirectory().getFullPathName().toStdString()) / path;
    auto whole = path.lexically_normal().string();
    // A trailing slash is no part of a file's name (a folder's path as JUCE
    // keeps it has none either).
    while (whole.size() > 1 && whole.back() == '/')
        whole.pop_back();
    return juce::File::createFileWithoutCheckingPath (stringOfBytes (whole));
}

const char* const nameNotHeld = "its name holds bytes that are not UTF-8 and that KELVARO cannot carry (an overlong "
                                "form, or a sequence that breaks off): rename the file";
const char* const targetNameNotHeld = "its name holds bytes that are not UTF-8 and that KELVARO cannot carry (an "
                                      "overlong form, or a sequence that breaks off): give another name";

bool holdsWhole (const std::string& bytes)
{
    // JUCE's own reading of the bytes, character by character.
    juce::CharPointer_UTF8 read (bytes.c_str());
    const char* const end = bytes.c_str() + bytes.size();
    while (read.getAddress() < end)
    {
        const char* const start = read.getAddress();
        const auto character = read.getAndAdvance();
        if (character == 0 || juce::CharPointer_UTF8::getBytesRequiredFor (character) != size_t (read.getAddress() - start))
            return false;
    }
    return true;
}

juce::String stringOfBytes (const std::string& bytes)
{
    // With its length given, fromUTF8 copies the bytes as they are; without,
    // it sizes the copy by the characters it reads.
    return bytes.empty() ? juce::String() : juce::String::fromUTF8 (bytes.data(), int (bytes.size()));
}

} // namespace kvr::host
