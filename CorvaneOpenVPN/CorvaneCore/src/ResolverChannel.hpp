#pragma once

// The resolver's seam for its answer-parsing fuzzer: a function run on every
// c-ares channel the resolver makes, before its first query, which may give
// the channel socket functions of its own. None outside that fuzzer.

#include <ares.h>

namespace corvane::detail {

using ResolverChannelHook = void (*)(ares_channel channel);
void setResolverChannelHook(ResolverChannelHook hook);

}  // namespace corvane::detail
