// SPDX-License-Identifier: MIT
// Umbrella header of the PAC engine library: every public declaration.
#ifndef WEBPROXY_PAC_PAC_H_
#define WEBPROXY_PAC_PAC_H_

#include "webproxy/pac/answer.h"
#include "webproxy/pac/engine.h"
#include "webproxy/pac/export.h"
#include "webproxy/pac/resolver.h"

#endif  // WEBPROXY_PAC_PAC_H_
