#pragma once
// The tests' subprocess helpers live in tests/support/Subprocess.h.
#include "support/Subprocess.h"
