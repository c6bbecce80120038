#include "upload/http_post.h"

namespace crashreporter {

std::string_view httpFailureText(HttpFailure failure) {
    switch (failure) {
    case HttpFailure::None: return "none";
    case HttpFailure::BadUrl: return "bad-url";
    case HttpFailure::Resolve: return "resolve";
    case HttpFailure::Connect: return "connect";
    case HttpFailure::Tls: return "tls";
    case HttpFailure::Timeout: return "timeout";
    case HttpFailure::Send: return "send";
    }
    return "send";
}

} // namespace crashreporter
