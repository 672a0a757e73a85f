#pragma once

// Everything of the web layer in one include.

#include <web/app.h>
#include <web/bind.h>
#include <web/cookie.h>
#include <web/ctx.h>
#include <web/exchange.h>
#include <web/handler.h>
#include <web/request_id.h>
#include <web/router.h>
#include <web/static.h>
