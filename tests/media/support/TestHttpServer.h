#pragma once
// The tests' HTTP server lives in tests/support/TestHttpServer.h.
#include "support/TestHttpServer.h"
