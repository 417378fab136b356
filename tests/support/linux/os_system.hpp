#pragma once
// What the tests need of Linux alone: nothing beyond support/os.hpp so far.
