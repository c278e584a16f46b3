#pragma once
#include "support/log_capture.h"

namespace db_test {
using testing_support::LogCapture;
}  // namespace db_test
