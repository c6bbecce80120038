#include "receiver/queue/processing_limits.h"

#include <sys/resource.h>

#include <chrono>

// clang says whether AddressSanitizer is on through __has_feature, gcc through __SANITIZE_ADDRESS__.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CRASHREPORTER_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef CRASHREPORTER_ADDRESS_SANITIZER
#define CRASHREPORTER_ADDRESS_SANITIZER 0
#endif

namespace crashreporter {

ProcessLimits defaultProcessingLimits() {
    ProcessLimits limits;
    limits.addressSpaceBytes = 3ull << 30;
#if defined(__SANITIZE_ADDRESS__) || CRASHREPORTER_ADDRESS_SANITIZER
    // AddressSanitizer reserves terabytes of shadow memory up front: no address-space cap can hold it.
    limits.addressSpaceBytes = RLIM_INFINITY;
#endif
    limits.cpuSeconds = 8;
    limits.wallTime = std::chrono::seconds(10);
    limits.maxOutputBytes = 4u << 20;
    return limits;
}

ProcessLimits symbolCheckLimits() {
    ProcessLimits limits = defaultProcessingLimits();
    limits.cpuSeconds = 5;
    limits.wallTime = std::chrono::seconds(10);
    limits.maxOutputBytes = 4096;
    return limits;
}

} // namespace crashreporter
