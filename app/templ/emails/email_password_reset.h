#pragma once

#include "view/email.h"

#include <html/html.h>

namespace templ::emails {

// The password-reset mail, every text in data.LangID's language. The greeting heads it.
html::Component EmailPasswordResetWrapper(view::EmailLayout<view::EmailPasswordResetData> data);

}  // namespace templ::emails
