#include "suites/suite.h"
#include <gtest/gtest.h>
