-- The statements that one request of a route runs, executed straight by sysbench: the database's
-- own rate, the reference of bench/lang and bench/auth. Each thread holds one connection, prepares
-- the statements once (server-side, as the server's statement cache does) and runs them in order
-- once per event.
--
--   sysbench bench/statements.lua --scenario=health|langs|translations|me [--lang-id=1]
--            [--customer-id=N --session-id=N] --threads=64 --time=10 run
--
-- Word for word the server's statements (app/repository/langs_repo.cpp and
-- app/repository/customer_repo.cpp); keep them in step. The benchmarks check that a
-- request of the route executes as many statements as its scenario here.

sysbench.cmdline.options = {
  scenario = {"health, langs, translations or me", "health"},
  ["lang-id"] = {"the language id of the translations route", 1},
  ["customer-id"] = {"the customer of /me", 1},
  ["session-id"] = {"a live session of that customer", 1},
  now = {"the time a session must outlive, as YYYY-MM-DD HH:MM:SS", "2000-01-01 00:00:00"},
}

local LANGUAGE = "id, created_at, updated_at, deleted_at, name, iso_code, lang_code, date_format, " ..
  "date_format_short, rtl, is_default, active, flag"
local CUSTOMER = "id, email, password, first_name, last_name, role, provider, provider_id, avatar_url, " ..
  "is_active, email_verified, email_verification_token, email_verification_expires, password_reset_token, " ..
  "password_reset_expires, last_password_reset_request, last_login_at, lang, created_at, updated_at, deleted_at"

local BIGINT = sysbench.sql.type.BIGINT
local VARCHAR = sysbench.sql.type.VARCHAR

-- text, then the parameters as {type, value}
local function statement(name)
  local o = sysbench.opt
  if name == "default_language" then
    return "SELECT " .. LANGUAGE .. " FROM kelvra_language WHERE is_default = 1 AND deleted_at IS NULL" ..
      " ORDER BY id LIMIT 1", {}
  elseif name == "language_by_id" then
    return "SELECT " .. LANGUAGE .. " FROM kelvra_language WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
      {{BIGINT, tonumber(o.lang_id)}}
  elseif name == "active_languages" then
    return "SELECT " .. LANGUAGE .. " FROM kelvra_language WHERE active = 1 AND deleted_at IS NULL ORDER BY id", {}
  elseif name == "customer_in_session" then
    return "SELECT " .. CUSTOMER .. ", EXISTS (SELECT 1 FROM kelvra_sessions s WHERE s.id = ? " ..
      "AND s.customer_id = kelvra_customers.id AND s.expires_at > ?) " ..
      "FROM kelvra_customers WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
      {{BIGINT, tonumber(o.session_id)}, {VARCHAR, o.now}, {BIGINT, tonumber(o.customer_id)}}
  end
  error("unknown statement " .. name)
end

-- What each route runs: the language middleware's look-up (the default language when the request
-- names none), then the route's own statements.
local scenarios = {
  health = {"default_language"},
  translations = {"language_by_id"},
  langs = {"default_language", "active_languages"},
  me = {"default_language", "customer_in_session"},
}

function thread_init()
  local names = scenarios[sysbench.opt.scenario]
  if names == nil then error("unknown scenario " .. sysbench.opt.scenario) end
  drv = sysbench.sql.driver()
  con = drv:connect()
  prepared = {}
  -- The bound values must outlive thread_init: a bind that Lua collects frees the buffer the
  -- statement reads its parameter from.
  bound = {}
  for i, name in ipairs(names) do
    local text, params = statement(name)
    local stmt = con:prepare(text)
    local binds = {}
    for p, def in ipairs(params) do
      if def[1] == VARCHAR then binds[p] = stmt:bind_create(VARCHAR, 64) else binds[p] = stmt:bind_create(def[1]) end
    end
    if #binds > 0 then stmt:bind_param(unpack(binds)) end
    for p, def in ipairs(params) do binds[p]:set(def[2]) end
    prepared[i] = stmt
    bound[i] = binds
  end
end

function event()
  for _, stmt in ipairs(prepared) do stmt:execute() end
end

function thread_done()
  for _, stmt in ipairs(prepared) do stmt:close() end
  con:disconnect()
end
