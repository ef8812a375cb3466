-- delete.cgi's refusals in lighttpd, run by mod_magnet (lighttpd 1.4.60 or
-- later, for lighty.r) on every request to the program, before the password
-- is asked and before the program starts, so that they hold whichever CGI
-- library the program links. 50-delete-cgi.conf runs it.
--
-- Refused, with the program's own answer {"Status": 1} under HTTP 403:
--   * a request that another site's page made a browser send: Sec-Fetch-Site
--     other than same-origin or none; an Origin, or a Referer's scheme, host
--     and port, that is not the request's own (its Host, the port defaulting
--     to that of the connection's scheme);
--   * an Origin that holds a comma or whitespace, a Referer that holds
--     whitespace: no browser sends one (it percent-encodes whitespace), and
--     lighttpd joins a header sent twice with ", ";
--   * a request that a browser sent on its own, ahead of any click: a
--     Sec-Purpose, Purpose, X-Purpose or X-Moz list member prefetch,
--     prerender or preview, with or without parameters.
-- Each header present is judged on its own. A request with none of them
-- (curl, scripts) passes on to the password.

local r = lighty.r
local headers = r.req_header

local OWN_SITES = { ["same-origin"] = true, ["none"] = true }
local PURPOSE_HEADERS = { "Sec-Purpose", "Purpose", "X-Purpose", "X-Moz" }
local SPECULATION_TOKENS = { prefetch = true, prerender = true, preview = true }
local DEFAULT_PORTS = { http = 80, https = 443 }

-- The host (in lower case, an IPv6 literal in its brackets) and port of an
-- http or https URL, read as a browser reads them: the authority ends at the
-- first "/", "\", "?" or "#". nil for another scheme, no host, a port out of
-- range, and an authority that no browser writes: with user info ("@"), a
-- "%" escape, or a byte outside printable ASCII.
local function endpoint(url)
  local scheme, rest = url:match("^(%a[%w+.-]*)://(.*)$")
  local default_port = scheme and DEFAULT_PORTS[scheme:lower()]
  if not default_port then
    return nil
  end
  local authority = rest:match("^[^/\\?#]*")
  if authority:find("[^!-~]") or authority:find("[@%%]") then
    return nil
  end
  local host, port = authority:match("^(%[[^%]]*%])(.*)$")
  if not host then
    host, port = authority:match("^([^:]*)(.*)$")
  end
  local digits = port == "" and "" or port:match("^:(%d*)$")
  if host == "" or not digits then
    return nil
  end
  if digits == "" then
    return host:lower(), default_port
  end
  local number = tonumber(digits)
  if number > 65535 then
    return nil
  end
  return host:lower(), number
end

-- Whether URL, an Origin or a Referer, names the host and port that the
-- request reached (its Host, which lighttpd has put in lower case and
-- stripped of the scheme's default port).
local function names_own_endpoint(url)
  local host, port = endpoint(url)
  local own = headers["Host"]
  if not host or not own or own == "" or own:find("[/?#@\\]") then
    return false
  end
  local own_host, own_port = endpoint(r.req_attr["uri.scheme"] .. "://" .. own .. "/")
  return own_host ~= nil and host == own_host and port == own_port
end

-- Whether the comma-separated list VALUE has a member whose first token,
-- before any ";" parameter, is one of SPECULATION_TOKENS, in any case.
local function lists_speculation(value)
  for member in (value .. ","):gmatch("([^,]*),") do
    local token = member:match("^[ \t]*([^;]-)[ \t]*;") or member:match("^[ \t]*(.-)[ \t]*$")
    if SPECULATION_TOKENS[token:lower()] then
      return true
    end
  end
  return false
end

local function refused()
  local site, origin, referer = headers["Sec-Fetch-Site"], headers["Origin"], headers["Referer"]
  if origin and (origin:find("[,%s]") or not names_own_endpoint(origin)) then
    return true
  end
  if referer and (referer:find("%s") or not names_own_endpoint(referer)) then
    return true
  end
  if site and not OWN_SITES[site] then
    return true
  end
  for _, name in ipairs(PURPOSE_HEADERS) do
    local value = headers[name]
    if value and lists_speculation(value) then
      return true
    end
  end
  return false
end

if refused() then
  r.resp_header["Content-Type"] = "application/json"
  r.resp_header["Cache-Control"] = "no-store"
  r.resp_body.set({ '{"Status": 1}' })
  return 403
end
return 0
