#pragma once

namespace kvr::test
{
/** The test's own Xvfb display is up (DISPLAY names it). */
bool haveDisplay();
} // namespace kvr::test
