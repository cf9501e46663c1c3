// Every test process runs with a scratch home (test_support/scratch.h), made before its tests and removed
// when it ends, so that what the programs keep for the user never reaches the real home.
#include "test_support/scratch.h"

namespace {

const test_support::ScratchHome kScratchHome;

}  // namespace
