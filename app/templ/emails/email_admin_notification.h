#pragma once

#include "view/email.h"

#include <html/html.h>

namespace templ::emails {

// The notice that a new user needs repositories assigned: fixed English text, only the document
// title is translated (in data.LangID's language).
html::Component EmailAdminNotificationWrapper(view::EmailLayout<view::EmailAdminNotificationData> data);

}  // namespace templ::emails
