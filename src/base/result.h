// The library's result codes, shared with callers through the public header.
#pragma once

#include "zurireziz.h"
