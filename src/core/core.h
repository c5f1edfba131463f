// The shared foundations every module builds on: result values, JSON records
// and values, text helpers, diagnostics and the asynchronous runtime.
#pragma once

#include "core/json.h"
#include "core/log.h"
#include "core/result.h"
#include "core/runtime.h"
#include "core/text.h"
