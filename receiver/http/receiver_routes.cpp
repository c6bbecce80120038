// The receiver's routes: one line per method and path pattern (route_table.h),
// who may call it, its family (how it answers and is refused) and its handler.
// Matched in order; a request no line matches answers 404.
#include <string>
#include <vector>

#include "receiver/http/receiver_internals.h"

namespace crashreporter {

std::vector<Route> receiverRoutes(const std::string& uploadPath) {
    using Impl = CrashReceiver::Impl;
    using enum Access;
    using enum RouteFamily;
    return {
        // Symbol files: downloads for debuggers; uploads check the symbols token themselves.
        // The symbols tool asks HEAD with its own token before it uploads, so that
        // a file the store has is not sent again; it says no more than a 201 would.
        {"HEAD", "/symbols/*", Anyone, File, &Impl::answerSymbolQuestion},
        {"GET", "/symbols/*", Viewer, File, &Impl::serveSymbolFile},
        {"PUT", "/symbols/*", Anyone, Upload, &Impl::beginSymbolUpload},
        // The API.
        {"GET", "/api/crash/{sha256}", Viewer, Api, &Impl::serveCrashApi},
        {"GET", "/api/groups", Viewer, Api, &Impl::serveGroupList},
        {"GET", "/api/groups/{group}", Viewer, Api, &Impl::serveGroupApi},
        {"GET", "/api/groups/*", Viewer, Api, &Impl::answerNoApiResource},
        // Pages.
        {"GET", "/", Viewer, Page, &Impl::serveInbox},
        {"GET", "/group/{group}", Viewer, Page, &Impl::serveGroupPage},
        {"GET", "/crash/{sha256}", Viewer, Page, &Impl::serveCrashPage},
        {"GET", "/crash/{sha256}/dump", Viewer, Page, &Impl::serveDump},
        {"GET", "/product/*", Viewer, Page, &Impl::serveProductPage},
        // Signing in and out, and the forms.
        {"GET", "/sign-in", Anyone, Page, &Impl::serveSignInPage},
        {"POST", "/sign-in", Anyone, Form, &Impl::signIn},
        {"POST", "/sign-out", Anyone, Form, &Impl::signOut},
        {"POST", "/group/{group}/fixed", Triager, Form, &Impl::triageGroup},
        {"POST", "/group/{group}/merge", Triager, Form, &Impl::triageGroup},
        {"POST", "/group/{group}/unmerge", Triager, Form, &Impl::triageGroup},
        {"POST", "/group/{group}/ignore", Triager, Form, &Impl::triageGroup},
        {"POST", "/group/{group}/unignore", Triager, Form, &Impl::triageGroup},
        // Crash uploads check the product's API key themselves.
        {"POST", uploadPath, Anyone, Upload, &Impl::beginUpload},
    };
}

} // namespace crashreporter
