// The jq reader lives with the shared test support.
#ifndef NEVRIK_TESTS_CMD_NEVRIK_JQ_H_
#define NEVRIK_TESTS_CMD_NEVRIK_JQ_H_

#include "support/jq.h"

#endif  // NEVRIK_TESTS_CMD_NEVRIK_JQ_H_
