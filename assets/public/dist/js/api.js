// Calls of the kelvra API from the page. The tokens travel in HttpOnly cookies that the browser
// sends by itself; on a 401 the refresh cookie is traded once for new tokens and the call repeated,
// and on a 403 (also the answer to an account closed meanwhile) it is traded to learn whether the
// session lives. When that fails the session has ended: the page hears of it through the
// "session-ended" event of `sessionEvents`.

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

let refreshing = null;

export const sessionEvents = new EventTarget();

// One refresh at a time, however many calls hit a 401 together. True when new tokens came.
export function refresh() {
  refreshing ??= fetch("/api/v1/public/auth/refresh", { method: "POST", credentials: "same-origin" })
    .then((r) => r.ok)
    .catch(() => false)
    .finally(() => { refreshing = null; });
  return refreshing;
}

async function send(method, path, body) {
  const init = { method, credentials: "same-origin", headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  return fetch(path, init);
}

// The reply of `path`: parsed JSON, or the Response itself when `raw`. Throws ApiError with the
// server's message for a failure.
export async function call(method, path, body, { raw = false, retry = true } = {}) {
  let reply = await send(method, path, body);
  // The sign-in calls answer 401 for wrong input, not for an expired token.
  const signIn = path.startsWith("/api/v1/public/auth/") && path !== "/api/v1/public/auth/me";
  if ((reply.status === 401 || reply.status === 403) && retry && !signIn) {
    // A 403 is repeated never: it may be a wrong code or password, which the server counted once
    // already; the refresh only tells whether the account still has a session.
    const expired = reply.status === 401;
    const renewed = await refresh();
    if (renewed && expired) reply = await send(method, path, body);
    if (!renewed || reply.status === 401) sessionEvents.dispatchEvent(new Event("session-ended"));
  }
  if (!reply.ok) {
    let message = reply.statusText;
    try {
      const j = await reply.json();
      message = j.error ?? j.message ?? message;
    } catch { /* not JSON */ }
    throw new ApiError(reply.status, message);
  }
  if (raw) return reply;
  return reply.status === 204 ? null : reply.json();
}

export const get = (path) => call("GET", path);

// The page may read this cookie (the tokens it may not). It ends with the access token, so its
// absence says nothing about the refresh token.
export function isAuthenticated() {
  return document.cookie.split(";").some((c) => c.trim() === "is_authenticated=1");
}

export function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== "") q.set(k, String(v));
  const s = q.toString();
  return s ? `?${s}` : "";
}
