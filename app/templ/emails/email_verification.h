#pragma once

#include "view/email.h"

#include <html/html.h>

namespace templ::emails {

// The address-verification mail, every text in data.LangID's language.
html::Component EmailVerificationWrapper(view::EmailLayout<view::EmailVerificationData> data);

}  // namespace templ::emails
