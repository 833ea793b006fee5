/*
 * Asks std::filesystem for the type of whatever the path leads to, following links, and turns
 * special kinds into a reason. Regular files, folders and paths with nothing there give an empty
 * string.
 */
#include "ui/prefs/FileKind.h"

#include <filesystem>

namespace kvr
{

juce::String whyNotRegularFile (const juce::File& file)
{
    namespace fs = std::filesystem;
    std::error_code error;
    switch (fs::status (file.getFullPathName().toStdString(), error).type())
    {
        case fs::file_type::regular:
        case fs::file_type::directory:
        case fs::file_type::not_found:
        // The error code is not checked: a status that cannot be read comes back as none or
        // not_found, so it gives empty too.
        case fs::file_type::none:      return {};
        case fs::file_type::fifo:      return "is a FIFO, not a regular file";
        case fs::file_type::character: return "is a character device, not a regular file";
        case fs::file_type::block:     return "is a block device, not a regular file";
        case fs::file_type::socket:    return "is a socket, not a regular file";
        default:                       return "is not a regular file";
    }
}

} // namespace kvr
