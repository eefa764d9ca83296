#pragma once
// The fixed patterns, made once when the program starts and shared by every thread.

#include <re2/re2.h>

#include <string_view>

#include "common/problem.h"

namespace campus {

// Makes the patterns. Called once at start-up, before the command line is read; the accessors
// below also make them on first use, so tests need not call it.
void preparePatterns();

const RE2& jobIDPattern();    // exactly 32 lowercase hexadecimal digits
const RE2& csrfPattern();     // name="csrf" value="<lowercase hex>", one capture
const RE2& versionPattern();  // exactly 64 lowercase hexadecimal digits

// Whether text is a well-formed job identifier.
bool validJobID(std::string_view text);

// What every operation on a job reports when validJobID refuses its identifier.
inline const problem badID{"任务编号无效", "invalid", false};

}  // namespace campus
