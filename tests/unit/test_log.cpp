#include <gtest/gtest.h>
#include "platform/log.h"
TEST(Log, Placeholder) { EXPECT_FALSE(UPDATE_IsLogOpen()); }
