// The buffer model every acquisition engine shares is the legacy interface's
// public records.
#pragma once
#include "vexa/legacy.h"
