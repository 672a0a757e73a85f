#pragma once

#include "view/email.h"

#include <html/html.h>

namespace templ::emails {

// A mail about a change to the account (password changed, address change and its notice), every
// text in data.LangID's language: title, message, the link as a button and as text when there is
// one, then a note. The greeting heads it.
html::Component EmailAccountNoticeWrapper(view::EmailLayout<view::EmailAccountNoticeData> data);

}  // namespace templ::emails
