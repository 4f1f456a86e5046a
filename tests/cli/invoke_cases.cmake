# Runs `velmoran-cli invoke NAME PAYLOAD` for a few cases, each on an empty data folder, and holds the
# exit code, standard output and standard error to what a user sees. Each run's own runtime folder keeps
# the single-instance lock apart from other runs of the tool on the same machine.
function(invoke_case name payload want_code want_out want_err)
  string(RANDOM LENGTH 8 suffix)
  set(data "${CMAKE_CURRENT_BINARY_DIR}/cli-data-${suffix}")
  file(MAKE_DIRECTORY "${data}/run")
  file(CHMOD "${data}/run" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env XDG_DATA_HOME=${data} XDG_STATE_HOME=${data}/state XDG_RUNTIME_DIR=${data}/run
      ${CLI} invoke ${name} ${payload}
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(REMOVE_RECURSE "${data}")
  if(NOT code EQUAL want_code)
    message(FATAL_ERROR "${name}: exit code ${code}, expected ${want_code} (stdout: ${out}; stderr: ${err})")
  endif()
  if(NOT err STREQUAL want_err)
    message(FATAL_ERROR "${name}: stderr was: [${err}]")
  endif()
  if(NOT out STREQUAL want_out)
    message(FATAL_ERROR "${name}: stdout was: [${out}]")
  endif()
endfunction()

invoke_case(nonexistent_cmd "{}" 1 "" "Command nonexistent_cmd not found\n")
# The phone bridge's commands as a frontend calls them, without the bridge's loop (the tool has none).
invoke_case(bridge_enable "{\"on\":1}" 1 ""
  "invalid args `on` for command `bridge_enable`: invalid type: integer `1`, expected a boolean\n")
invoke_case(bridge_send "{\"id\":\"x\",\"line\":\"a\"}" 0 "null\n" "")
invoke_case(bridge_end "{\"id\":\"x\"}" 0 "null\n" "")
# A slip of the keys is answered the same way, with the names nearest to it after the rejection.
invoke_case(memory_lsit "{}" 1 "" "Command memory_lsit not found\nDid you mean memory_list?\n")
# The GitHub connector's first checks, before any network or keychain use.
invoke_case(connector_connect "{\"id\":\"slack\"}" 1 "" "Unknown connector: slack\n")
invoke_case(connector_connect_token "{\"token\":\"Bearer \"}" 1 "" "Paste a GitHub personal access token.\n")
invoke_case(connector_add_custom "{\"name\":\"Docs\",\"url\":\"https://mcp.example.com/mcp\"}" 1 "" "Check the address again first.\n")
# The browser pane without a window: its place is read in either form, then refused for want of the window;
# hiding a pane that was never made answers null.
invoke_case(browser_show "{\"bounds\":{\"x\":0,\"y\":0,\"width\":10,\"height\":10}}" 1 "" "The main window is missing\n")
invoke_case(browser_show "{\"bounds\":[0,0,10.5,10]}" 1 "" "The main window is missing\n")
invoke_case(browser_show "{\"bounds\":{\"x\":0,\"y\":0,\"width\":10}}" 1 ""
  "invalid args `bounds` for command `browser_show`: missing field `height`\n")
invoke_case(browser_show "{\"bounds\":[0,0,10]}" 1 ""
  "invalid args `bounds` for command `browser_show`: invalid length 3, expected struct Bounds with 4 elements\n")
invoke_case(browser_show "{\"bounds\":{\"x\":\"1\",\"y\":0,\"width\":10,\"height\":10}}" 1 ""
  "invalid args `bounds` for command `browser_show`: invalid type: string \"1\", expected f64\n")
invoke_case(browser_show "{}" 1 ""
  "invalid args `bounds` for command `browser_show`: command browser_show missing required key bounds\n")
invoke_case(browser_hide "{}" 0 "null\n" "")
# The page reader's commands headless: no window, so no reader; the address check and the argument
# rules still answer first where they come first. A stop needs nothing and answers null.
invoke_case(rendered_page "{\"url\":\"http://203.0.113.10/\",\"maxChars\":0}" 1 "" "The main window is missing\n")
invoke_case(search_engine_page "{\"url\":\"http://203.0.113.10/?q=a\"}" 1 "" "The main window is missing\n")
invoke_case(search_engine_page "{\"url\":\"file:///etc/passwd\"}" 1 ""
  "Blocked: only web addresses (http/https) can be opened\n")
invoke_case(rendered_page "{\"url\":\"https://example.com/\",\"maxChars\":-1}" 1 ""
  "invalid args `maxChars` for command `rendered_page`: invalid value: integer `-1`, expected u32\n")
invoke_case(rendered_page "{\"url\":\"https://example.com/\",\"maxChars\":4294967296}" 1 ""
  "invalid args `maxChars` for command `rendered_page`: invalid value: integer `4294967296`, expected u32\n")
invoke_case(rendered_page "{\"url\":\"https://example.com/\",\"maxChars\":1.5}" 1 ""
  "invalid args `maxChars` for command `rendered_page`: invalid type: floating point `1.5`, expected u32\n")
invoke_case(rendered_page "{\"url\":\"https://example.com/\"}" 1 ""
  "invalid args `maxChars` for command `rendered_page`: command rendered_page missing required key maxChars\n")
invoke_case(rendered_page_stop "{\"ignored\":true}" 0 "null\n" "")
# The assistant's pane commands headless: their own argument checks first, then no pane.
invoke_case(browser_history "{\"action\":\"back\"}" 1 "" "The browser is not open\n")
invoke_case(browser_history "{\"action\":\"Back\"}" 1 "" "unknown action Back\n")
invoke_case(browser_read "{\"maxChars\":0}" 1 "" "The browser is not open\n")
invoke_case(browser_read "{\"maxChars\":-1}" 1 ""
  "invalid args `maxChars` for command `browser_read`: invalid value: integer `-1`, expected u32\n")
invoke_case(browser_read "{\"maxChars\":4294967296}" 1 ""
  "invalid args `maxChars` for command `browser_read`: invalid value: integer `4294967296`, expected u32\n")
invoke_case(browser_scroll "{\"direction\":\"DOWN\"}" 1 "" "The browser is not open\n")
invoke_case(browser_scroll "{}" 1 ""
  "invalid args `direction` for command `browser_scroll`: command browser_scroll missing required key direction\n")
invoke_case(browser_click "{\"id\":3}" 1 "" "The browser is not open\n")
invoke_case(browser_click "{\"id\":4294967296}" 1 ""
  "invalid args `id` for command `browser_click`: invalid value: integer `4294967296`, expected u32\n")
invoke_case(browser_click "{\"id\":-1}" 1 ""
  "invalid args `id` for command `browser_click`: invalid value: integer `-1`, expected u32\n")
invoke_case(browser_type "{\"id\":1,\"text\":\"a\",\"submit\":null}" 1 "" "The browser is not open\n")
invoke_case(browser_type "{\"id\":1,\"text\":\"a\"}" 1 "" "The browser is not open\n")
invoke_case(browser_type "{\"id\":1,\"text\":\"a\",\"submit\":\"yes\"}" 1 ""
  "invalid args `submit` for command `browser_type`: invalid type: string \"yes\", expected a boolean\n")
invoke_case(browser_type "{\"id\":1}" 1 ""
  "invalid args `text` for command `browser_type`: command browser_type missing required key text\n")
invoke_case(browser_navigate "{\"url\":\"nope\",\"byAi\":false}" 1 "" "Not a web address: relative URL without a base\n")
invoke_case(browser_navigate "{\"url\":\"http://a:99999/\",\"byAi\":false}" 1 "" "Not a web address: invalid port number\n")
invoke_case(browser_navigate "{\"url\":\"ftp://example.com/\",\"byAi\":true}" 1 "" "Only http and https addresses can be opened\n")
invoke_case(browser_navigate "{\"url\":\"http://127.0.0.1:9/\",\"byAi\":true}" 1 ""
  "Blocked: 127.0.0.1 points to this computer or a private network\n")
invoke_case(browser_navigate "{\"url\":\"http://127.0.0.1:9/\",\"byAi\":false}" 1 "" "The browser is not open\n")
invoke_case(browser_navigate "{\"url\":\"https://example.com/\"}" 1 ""
  "invalid args `byAi` for command `browser_navigate`: command browser_navigate missing required key byAi\n")
invoke_case(browser_media "{\"action\":\"volume\",\"value\":null,\"id\":null}" 1 "" "The browser is not open\n")
invoke_case(browser_media "{\"action\":\"volume\",\"value\":\"30\"}" 1 ""
  "invalid args `value` for command `browser_media`: invalid type: string \"30\", expected f64\n")
invoke_case(browser_media "{\"action\":\"play\",\"id\":-1}" 1 ""
  "invalid args `id` for command `browser_media`: invalid value: integer `-1`, expected u32\n")
