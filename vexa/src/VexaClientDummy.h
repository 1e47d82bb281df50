// The legacy internal interface; its declarations are public so that the legacy
// library can export it under plain names.
#pragma once
#include "vexa/VexaClientDummy.h"
