#pragma once

// A file named on kvr-host's command line. A name may hold any byte but '/'
// and NUL, and JUCE reads a text's bytes as UTF-8 characters: bytes that are
// not UTF-8 can read as fewer characters than they are (a string built from
// them is then too short for what is copied into it), or as a '/' (an
// overlong C0 AF) that moves the file elsewhere. So the path is made whole
// here, from its bytes, and handed to JUCE as it stands.

#include <juce_core/juce_core.h>

#include <string>

namespace kvr::host
{

/** The file that the argument text names, relative to the working folder
    unless absolute, with "." and ".." resolved as the text reads (as JUCE's
    own paths are); its path holds the argument's bytes unchanged. */
juce::File fileArgument (const std::string& text);

/** A text of any bytes as a JUCE string holding those bytes. */
juce::String stringOfBytes (const std::string& bytes);

/** Whether JUCE reads the bytes as characters that it writes back as the
    same bytes: true for UTF-8, and for most bytes that are not. False where
    a sequence reads as fewer bytes than it is (an overlong form such as C0
    AF, a lead byte whose sequence breaks off and reads as the text's end):
    JUCE sizes the copy of such a text (a file's name taken from its path,
    say) by what it reads and then copies every byte, past its end. */
bool holdsWhole (const std::string& bytes);

/** The reason to give for a file whose path JUCE cannot hold. */
extern const char* const nameNotHeld;

/** The same for a file that is to be written: it cannot be renamed. */
extern const char* const targetNameNotHeld;

} // namespace kvr::host
