#pragma once

// What every output of the helper must be, whatever happened.

#include "tests/ptsl/support/HelperRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kvr::test
{

/** One line feed, at the end; before it one JSON object, valid UTF-8 (the
    parser refuses anything else), compact, keys in byte order, non-ASCII
    unescaped: exactly what writing the parsed object out again gives. And
    nothing on standard error. */
inline ::testing::AssertionResult isOneCanonicalLine (const HelperRun& run)
{
    if (! run.err.empty())
        return ::testing::AssertionFailure() << "standard error: " << run.err;
    if (run.out.empty() || run.out.find ('\n') != run.out.size() - 1)
        return ::testing::AssertionFailure() << "not one line: " << run.out;
    const auto text = run.out.substr (0, run.out.size() - 1);
    const auto parsed = nlohmann::json::parse (text, nullptr, false);
    if (parsed.is_discarded() || ! parsed.is_object())
        return ::testing::AssertionFailure() << "not a JSON object in UTF-8: " << text;
    if (parsed.dump (-1, ' ', false) != text)
        return ::testing::AssertionFailure() << "not compact and sorted: " << text;
    return ::testing::AssertionSuccess();
}

} // namespace kvr::test
