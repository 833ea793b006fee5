#pragma once

// The settings button's picture: a gear of our own, drawn once by a short
// script and embedded as PNG bytes (see SettingIcon.cpp).

#include <cstddef>

namespace kvr::SettingIcon
{
/** A 128 x 128 RGBA PNG: an eight-tooth gear in the interface's accent colour
    on a transparent ground. */
extern const unsigned char data[];
extern const size_t size;
} // namespace kvr::SettingIcon
