# Drives the designer (run_designer()) in headless Chromium through the
# DevTools protocol (chromote): builds a graph by clicking and typing,
# provokes invalid entries, runs and cancels power simulations, compares
# the numbers on the page with graph_power() on the same seed, tests
# p-values, runs the graph search and takes its result into the editor,
# downloads the PNG and the R code, builds event-driven trials in clinical
# terms and runs them, and checks that the page fetched nothing from the
# network. Screenshots of every step go to
# browser-output/. Ends with "N passed, N failed"; run by
# `make browser-test`.

passed <- 0L
failed <- 0L
check <- function(what, ok) {
  ok <- isTRUE(ok)
  if (ok) passed <<- passed + 1L else failed <<- failed + 1L
  cat(sprintf("%s %s\n", if (ok) "ok  " else "FAIL", what))
  invisible(ok)
}
finish <- function() {
  cat(sprintf("%d passed, %d failed\n", passed, failed))
  quit(status = if (failed > 0L) 1L else 0L)
}
skip_all <- function(reason) {
  cat(sprintf("SKIPPED: the browser tests did not run: %s\n", reason))
  finish()
}

if (!nzchar(Sys.getenv("CHROMOTE_CHROME"))) Sys.setenv(CHROMOTE_CHROME = "/usr/bin/chromium")
if (!file.exists(Sys.getenv("CHROMOTE_CHROME"))) skip_all(sprintf("no Chromium at %s", Sys.getenv("CHROMOTE_CHROME")))
for (pkg in c("chromote", "callr", "shiny", "varnel")) {
  if (!requireNamespace(pkg, quietly = TRUE)) skip_all(sprintf("the R package %s is not installed", pkg))
}
library(varnel)
grDevices::pdf(NULL)  # the downloaded R code draws a graph
out <- "browser-output"
dir.create(out, showWarnings = FALSE)

# The app runs in its own R process on Debian's packages and the package
# in .lib (not on the driver's newer packages in .lib-browser).
port <- 4000L + sample.int(2000L, 1L)
base <- sprintf("http://127.0.0.1:%d", port)
app_libs <- .libPaths()[!grepl("\\.lib-browser", .libPaths())]
app <- callr::r_bg(function(port) varnel::run_designer(port = port, launch.browser = FALSE),
                   args = list(port = port), libpath = app_libs,
                   env = c(callr::rcmd_safe_env(), R_LIBS = paste(app_libs, collapse = ":"), R_LIBS_USER = "NULL"),
                   stdout = file.path(out, "app.log"),
                   stderr = "2>&1", supervise = TRUE)
up <- FALSE
for (k in 1:100) {
  up <- tryCatch({
    suppressWarnings(readLines(base, n = 1L, warn = FALSE))
    TRUE
  }, error = function(e) FALSE)
  if (up || !app$is_alive()) break
  Sys.sleep(0.2)
}
if (!check("the app starts and serves its page", up)) {
  cat(readLines(file.path(out, "app.log"), warn = FALSE), sep = "\n")
  finish()
}

chromote::set_chrome_args(unique(c(chromote::default_chrome_args(), "--no-sandbox", "--disable-gpu")))
browser <- tryCatch(chromote::ChromoteSession$new(width = 1300, height = 1000), error = function(e) e)
if (inherits(browser, "error")) {
  app$kill()
  skip_all(sprintf("Chromium did not start: %s", conditionMessage(browser)))
}
requested <- character(0)
invisible(browser$Network$enable())
browser$Network$requestWillBeSent(callback = function(x) requested <<- c(requested, x$request$url))

js <- function(expr) {
  browser$Runtime$evaluate(expr, returnByValue = TRUE, awaitPromise = TRUE)$result$value
}
# Waits until the JavaScript condition holds (polling), at most `seconds`.
wait_for <- function(condition, seconds = 30) {
  limit <- Sys.time() + seconds
  while (Sys.time() < limit) {
    if (isTRUE(js(condition))) return(TRUE)
    Sys.sleep(0.1)
  }
  FALSE
}
settle <- function() Sys.sleep(0.8)
shot <- function(name) {
  settle()
  browser$screenshot(file.path(out, paste0(name, ".png")), selector = "html", scale = 0.7, show = FALSE)
}
# The whole page laid out at `width` px, as a window that tall shows it
# (a screenshot of the html element crops the right edge of long pages),
# at 0.7 scale; the window is 1000 px high again afterwards.
shot_page <- function(name, width) {
  settle()
  browser$Emulation$setDeviceMetricsOverride(width = width, height = 1000, deviceScaleFactor = 1, mobile = FALSE)
  Sys.sleep(0.5)
  height <- js("Math.ceil(document.documentElement.scrollHeight)")
  browser$Emulation$setDeviceMetricsOverride(width = width, height = height, deviceScaleFactor = 0.7, mobile = FALSE)
  # Plots are redrawn at the new size: wait until none is recalculating.
  Sys.sleep(1)
  wait_for("document.querySelectorAll('.recalculating').length == 0", 20)
  Sys.sleep(0.5)
  capture <- browser$Page$captureScreenshot(format = "png")
  writeBin(jsonlite::base64_dec(capture$data), file.path(out, paste0(name, ".png")))
  browser$Emulation$setDeviceMetricsOverride(width = width, height = 1000, deviceScaleFactor = 1, mobile = FALSE)
}
# A real mouse click in the middle of the element.
click <- function(selector) {
  js(sprintf("document.querySelector('%s').scrollIntoView({block: 'center'})", selector))
  box <- js(sprintf("(function() { var r = document.querySelector('%s').getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2]; })()", selector))
  for (type in c("mousePressed", "mouseReleased")) {
    browser$Input$dispatchMouseEvent(type = type, x = box[[1]], y = box[[2]], button = "left", clickCount = 1)
  }
  Sys.sleep(0.3)
}
# Clicks into a field, selects what it holds and types `text` over it.
type_into <- function(selector, text) {
  click(selector)
  js(sprintf("document.querySelector('%s').select()", selector))
  browser$Input$dispatchKeyEvent(type = "keyDown", key = "Delete", code = "Delete", windowsVirtualKeyCode = 46)
  browser$Input$dispatchKeyEvent(type = "keyUp", key = "Delete", code = "Delete", windowsVirtualKeyCode = 46)
  browser$Input$insertText(text = text)
  # Shiny's numeric and text inputs report on change or after a pause.
  js(sprintf("$('%s').trigger('change')", selector))
  Sys.sleep(0.5)
}
choose <- function(selector, value) {
  js(sprintf("(function() { var e = document.querySelector('%s'); e.value = '%s';
    e.dispatchEvent(new Event('change', {bubbles: true})); })()", selector, value))
  Sys.sleep(0.4)
}
text_of <- function(selector) js(sprintf("(document.querySelector('%s') || {}).innerText || ''", selector))
# The cells of an output table as a character matrix (header as column names).
read_table <- function(id) {
  cells <- js(sprintf("Array.from(document.querySelectorAll('#%s table tr')).map(function(r) {
    return Array.from(r.children).map(function(c) { return c.innerText.trim(); }); })", id))
  rows <- lapply(cells, unlist)
  if (length(rows) < 2L) return(NULL)
  body <- do.call(rbind, rows[-1])
  colnames(body) <- rows[[1]]
  body
}
# Clicks a run's button and waits until that run is done: the state shown
# is overwritten first, so that "done" of an earlier run does not count.
run_and_wait <- function(button, seconds) {
  js("document.getElementById('job_state').dataset.state = 'clicked'")
  click(button)
  wait_for("document.getElementById('job_state').dataset.state == 'done'", seconds)
}
cell_value <- function(id) js(sprintf("document.getElementById('%s').value", id))
is_marked <- function(id) isTRUE(js(sprintf("document.getElementById('%s').classList.contains('vn-bad')", id)))

tryCatch({
  browser$Page$navigate(base)
  check("the editor appears", wait_for("document.getElementById('w_1') !== null"))
  shot("01-start")

  # An empty graph, then three hypotheses by clicking and typing.
  choose("#start", "empty")
  click("#load")
  check("an empty graph has one hypothesis", wait_for("document.querySelectorAll('.vn-table tr').length == 2"))
  type_into("#new_name", "A2")
  click("#add")
  type_into("#new_name", "B")
  click("#add")
  check("two hypotheses are added", wait_for("document.querySelectorAll('.vn-table tr').length == 4"))
  choose("#hypothesis", "H1")
  type_into("#new_name", "A1")
  click("#rename")
  check("H1 is renamed A1", wait_for("document.getElementById('n_1').innerText == 'A1'"))
  entries <- c(w_1 = "0.5", w_2 = "0.5", w_3 = "0", t_1_2 = "1/2", t_1_3 = "1/2", t_2_1 = "1/2",
               t_2_3 = "1/2", t_3_1 = "1/2", t_3_2 = "1/2", p_1 = "0.9", p_2 = "0.7", p_3 = "0.5")
  for (id in names(entries)) type_into(paste0("#", id), entries[[id]])
  settle()
  check("the typed graph is valid", identical(text_of("#graph_error"), ""))
  check("the graph is drawn", wait_for("document.querySelector('#graph_plot img') !== null"))
  shot("02-built")

  # Invalid entries are marked where they are, with the package's message.
  type_into("#t_1_2", "0.8")
  check("a row summing above 1 is reported",
        wait_for("document.getElementById('graph_error').innerText.indexOf('transitions from \"A1\" sum to 1.3') >= 0"))
  check("the cells of that row are marked", is_marked("t_1_2") && is_marked("t_1_3") && !is_marked("w_1"))
  shot("03-invalid")
  type_into("#w_2", "abc")
  check("a word in a weight cell is reported",
        wait_for("document.getElementById('graph_error').innerText.indexOf('`weights[\"A2\"]` is \"abc\"') >= 0"))
  check("that cell is marked", is_marked("w_2"))
  type_into("#p_3", "1")
  check("a marginal power of 1 is reported", wait_for("document.getElementById('design_error').innerText.indexOf('power[3] is 1') >= 0"))
  check("the page is still alive after the errors", isTRUE(js("Shiny.shinyapp.isConnected()")))
  type_into("#t_1_2", "1/2")
  type_into("#w_2", "0.5")
  type_into("#p_3", "0.5")
  check("corrected entries clear the messages and marks",
        wait_for("document.getElementById('graph_error').innerText == '' && document.querySelectorAll('.vn-bad').length == 0"))

  # Two graphs in the comparison: the typed one and a weighted variant.
  click('a[data-value="Power"]')
  type_into("#label", "equal")
  click("#compare_add")
  type_into("#w_1", "0.8")
  type_into("#w_2", "0.2")
  type_into("#label", "weighted")
  click("#compare_add")
  check("both graphs are in the comparison",
        wait_for("document.getElementById('compare_list').innerText.indexOf('\"equal\", \"weighted\".') >= 0"))
  # A correlation matrix, one row per line.
  type_into("#corr", "1 0.5 0.3\n0.5 1 0.4\n0.3 0.4 1")
  type_into("#seed", "11")
  js("document.getElementById('success').focus()")
  type_into("#success", "A1 & B")

  # A long run shows its progress and is cancelled; the page answers meanwhile.
  type_into("#n_sim", "50000000")
  click("#run_power")
  check("a long run shows a progress bar", wait_for("document.getElementById('job_bar') !== null", 20))
  check("the progress moves", wait_for("parseFloat(document.querySelector('#job_bar div').style.width) > 0", 60))
  type_into("#t_3_1", "0.9")
  check("the editor answers during the run",
        wait_for("document.getElementById('graph_error').innerText.indexOf('transitions from \"B\" sum to 1.4') >= 0") &&
          isTRUE(js("document.getElementById('job_bar') !== null")))
  type_into("#t_3_1", "1/2")
  shot("04-progress")
  click("#cancel")
  check("the run is cancelled", wait_for("document.getElementById('job_state').dataset.state == 'cancelled'"))

  # The comparison on 20,000 trials, against graph_power() with the same seed.
  type_into("#n_sim", "20000")
  check("the power run finishes", run_and_wait("#run_power", 120))
  check("the table appears", wait_for("document.querySelector('#power_table table') !== null"))
  shown <- read_table("power_table")
  shot("05-power")
  names3 <- c("A1", "A2", "B")
  half <- rbind(c(0, 0.5, 0.5), c(0.5, 0, 0.5), c(0.5, 0.5, 0))
  graphs <- list(equal = graph(c(0.5, 0.5, 0), half, names = names3),
                 weighted = graph(c(0.8, 0.2, 0), half, names = names3))
  corr3 <- rbind(c(1, 0.5, 0.3), c(0.5, 1, 0.4), c(0.3, 0.4, 1))
  trials <- design(power = c(0.9, 0.7, 0.5), corr = corr3, alpha = 0.025, names = names3)
  set.seed(11)
  expected <- graph_power(graphs, trials, n_sim = 20000, success = list(`A1 & B` = c("A1", "B")), progress = FALSE)
  tab <- expected$table
  label <- ifelse(tab$measure == "power", paste("power", tab$hypothesis), tab$measure)
  est <- formatC(tab$estimate, format = "f", digits = 4)
  diff <- grepl(" - ", tab$graph, fixed = TRUE)
  est[diff] <- formatC(tab$estimate[diff], format = "f", digits = 4, flag = "+")
  want <- sprintf("%s (%s)", est, formatC(tab$se, format = "f", digits = 4))
  got <- if (is.null(shown)) rep(NA, nrow(tab)) else shown[cbind(match(label, shown[, "measure"]), match(tab$graph, colnames(shown)))]
  check(sprintf("the page shows graph_power()'s %d numbers on the same seed", length(want)), identical(got, want))
  check("the page shows power per hypothesis, the success criterion and the paired difference",
        all(c("power A1", "A1 & B", "expected") %in% shown[, "measure"]) && "weighted - equal" %in% colnames(shown))
  helped <- text_of("#measure_help")
  check("the page says what any, all and expected mean",
        all(vapply(c("any: ", "all: ", "expected: "), grepl, logical(1), helped, fixed = TRUE)))

  # The R code rebuilds the graphs and reruns the comparison.
  href <- js("document.getElementById('download_code').getAttribute('href')")
  code <- readLines(paste0(base, "/", href), warn = FALSE)
  env <- new.env()
  rerun <- tryCatch({
    capture.output(eval(parse(text = code), env))
    env$result
  }, error = function(e) NULL)
  check("the downloaded R code reruns the same comparison", identical(rerun$table, expected$table))
  check("the downloaded R code rebuilds the graphs", identical(env$graphs, graphs))
  check("the downloaded R code keeps every c(...) on one line", {
    parsed <- utils::getParseData(parse(text = code, keep.source = TRUE))
    calls <- parsed$parent[parsed$token == "SYMBOL_FUNCTION_CALL" & parsed$text == "c"]
    spans <- parsed[parsed$id %in% parsed$parent[parsed$id %in% calls], ]
    nrow(spans) > 0 && all(spans$line1 == spans$line2)
  })
  png_href <- js("document.getElementById('download_png').getAttribute('href')")
  png_file <- file.path(out, "downloaded-graph.png")
  utils::download.file(paste0(base, "/", png_href), png_file, mode = "wb", quiet = TRUE)
  check("the graph downloads as a PNG", identical(readBin(png_file, "raw", 8L), as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a))))

  # Observed p-values with adjusted p-values.
  click('a[data-value="Test"]')
  type_into("#pvalues", "0.01, 0.03, 0.2")
  click("#run_test")
  check("the test table appears", wait_for("document.querySelector('#test_table table') !== null"))
  tested <- read_table("test_table")
  truth <- graph_test(graph(c(0.8, 0.2, 0), half, names = names3), c(0.01, 0.03, 0.2))
  check("the adjusted p-values are graph_test()'s",
        identical(tested[, "adjusted_p"], unname(varnel:::format_number(truth$adjusted_p, 4))))
  check("the decisions are graph_test()'s", identical(tested[, "rejected"] == "rejected", unname(truth$rejected)))
  shot("06-test")
  type_into("#pvalues", "0.01, 2")
  click("#run_test")
  check("wrong p-values are reported", wait_for("document.getElementById('test_error').innerText.indexOf('graph has 3 hypotheses') >= 0"))

  # The graph search, and its graph taken into the editor.
  click('a[data-value="Search"]')
  type_into("#search_n", "1000")
  type_into("#generations", "5")
  check("the search finishes", run_and_wait("#run_search", 180))
  check("the search table appears", wait_for("document.querySelector('#search_table table') !== null"))
  check("the search says what it maximised",
        grepl("maximised the expected number of rejections", text_of("#search_summary"), fixed = TRUE))
  found_shown <- read_table("found_table")
  check("the search shows the graph it found", !is.null(found_shown) && identical(found_shown[, "hypothesis"], names3))
  shot("07-search")
  click("#use_found")
  settle()
  set.seed(11)
  found <- graph_optimize(trials, n_sim = 1000, generations = 5, n_validate = 1e4,
                          reference = graphs$equal, progress = FALSE)
  want <- varnel:::entry_text(varnel:::round_keeping_sums(found$graph$weights, 4))
  check("the found graph is in the editor, rounded to 4 decimals",
        wait_for(sprintf("['w_1','w_2','w_3'].map(function(i) { return document.getElementById(i).value; }).join('|') == '%s'",
                         paste(want, collapse = "|"))) && all(nchar(want) <= 6L))
  check("the found graph's table is what the editor got", identical(unname(found_shown[, "weight"]), want))
  shot("08-found")

  # Success criteria follow a renamed hypothesis.
  click('a[data-value="Power"]')
  choose("#hypothesis", "B")
  type_into("#new_name", "B high")
  click("#rename")
  check("the success criteria follow a renamed hypothesis",
        wait_for("document.getElementById('success').value == 'A1 & B high'"))

  # Fields are refused in the designer's words, before anything runs.
  click("#compare_clear")
  type_into("#n_sim", "abc")
  click("#run_power")
  check("text in Trials is refused naming the field",
        wait_for("document.getElementById('power_error').innerText.indexOf('Trials is empty or not a number') == 0"))
  type_into("#n_sim", "1e12")
  click("#run_power")
  check("1e12 trials are refused up front",
        wait_for("document.getElementById('power_error').innerText.indexOf('Trials is 1e+12; the designer takes at most 100,000,000') == 0") &&
          isTRUE(js("document.getElementById('job_bar') === null")))
  shot("09-trials-refused")

  # The current graph under its label, alone or with the compared graphs.
  type_into("#n_sim", "2000")
  type_into("#label", "mine")
  check("a run without comparison is labelled as typed",
        run_and_wait("#run_power", 120) &&
          wait_for("document.querySelector('#power_table table') !== null") &&
          identical(colnames(read_table("power_table")), c("measure", "mine")))
  type_into("#label", "first")
  click("#compare_add")
  type_into("#w_1", "0.6")
  type_into("#w_2", "0.4")
  type_into("#w_3", "0")
  type_into("#label", "edited")
  check("the comparison says that the edited graph runs with it",
        wait_for("document.getElementById('compare_list').innerText.indexOf('and the current graph as \"edited\"') >= 0"))
  check("an edited graph runs with the compared one",
        run_and_wait("#run_power", 120) &&
          wait_for("document.querySelectorAll('#power_table th').length == 4") &&
          identical(colnames(read_table("power_table")), c("measure", "first", "edited", "edited - first")))
  # A refused run leaves neither the old table nor "Finished." under its message.
  type_into("#w_1", "0.9")
  wait_for("document.getElementById('graph_error').innerText.indexOf('`weights` sum to 1.3') >= 0")
  click("#run_power")
  check("an invalid graph is not left out of the comparison but refused",
        wait_for("document.getElementById('power_error').innerText.indexOf('The current graph has an error') == 0"))
  check("the old table and \"Finished.\" go with a refused run",
        wait_for("document.querySelector('#power_table table') === null && document.getElementById('job_state').innerText == ''"))
  shot("10-refused-run")
  type_into("#w_1", "0.6")
  check("the message of the refused run goes once the entry is corrected",
        wait_for("document.getElementById('power_error').innerText == ''"))
  check("a corrected graph runs again", run_and_wait("#run_power", 120) &&
          wait_for("document.querySelector('#power_table table') !== null"))
  click("#compare_clear")
  choose("#start", "holm")
  click("#load")
  check("loading another graph clears the old results and \"Finished.\"",
        wait_for("document.querySelector('#power_table table') === null && document.getElementById('job_state').innerText == '' && document.getElementById('power_error').innerText == ''"))

  type_into("#success", "")
  # Marks stay on the cells when the table is redrawn, also for names with
  # double quotes.
  type_into("#corr", "0")
  type_into("#t_1_2", "0.8")
  check("an invalid row is marked", wait_for("document.querySelectorAll('.vn-bad').length == 2"))
  type_into("#new_name", "X")
  click("#add")
  check("the marks stay after Add", wait_for("document.querySelectorAll('.vn-table tr').length == 5") &&
          { settle(); is_marked("t_1_2") && is_marked("t_1_3") })
  choose("#hypothesis", "H1")
  type_into("#new_name", 'PFS "high" dose')
  click("#rename")
  check("the marks stay after Rename, for a name with double quotes",
        wait_for("document.getElementById('n_1').innerText == 'PFS \"high\" dose'") &&
          { settle(); is_marked("t_1_2") && is_marked("t_1_3") })
  choose("#hypothesis", "X")
  click("#delete")
  check("the marks stay after Delete", wait_for("document.querySelectorAll('.vn-table tr').length == 4") &&
          { settle(); is_marked("t_1_2") && is_marked("t_1_3") })
  type_into("#w_1", "abc")
  check("a word in the weight of a name with double quotes is marked",
        wait_for("document.getElementById('w_1').classList.contains('vn-bad')"))
  shot("11-marks")
  click("#load")
  check("Load draws a valid graph without marks",
        wait_for("document.getElementById('w_2').value == '1/3' && document.querySelectorAll('.vn-bad').length == 0"))

  # The editor scrolls inside its column at 1024 and 1400 px, with long names.
  fits <- "(function() {
    var box = document.getElementById('editor_box').getBoundingClientRect();
    var cols = document.querySelectorAll('.container-fluid > .row > .col-sm-6');
    var right = cols[1].getBoundingClientRect();
    var e = document.getElementById('editor_box');
    return box.right <= right.left + 1 && box.left >= 0 && e.scrollWidth > e.clientWidth;
  })()"
  for (view in list(list(1024, "two_doses", 4), list(1400, "holm", 6))) {
    browser$Emulation$setDeviceMetricsOverride(width = view[[1]], height = 1000, deviceScaleFactor = 1, mobile = FALSE)
    choose("#start", view[[2]])
    type_into("#start_m", as.character(view[[3]]))
    click("#load")
    wait_for(sprintf("document.querySelectorAll('.vn-table tr').length == %d", view[[3]] + 1))
    choose("#hypothesis", "H1")
    type_into("#new_name", "PFS high dose")
    click("#rename")
    wait_for("document.getElementById('n_1').innerText == 'PFS high dose'")
    settle()
    check(sprintf("%d hypotheses at %d px: the table scrolls inside its column", view[[3]], view[[1]]), isTRUE(js(fits)))
    run_and_wait("#run_power", 120)
    shot(sprintf("12-power-%d", view[[1]]))
    click('a[data-value="Search"]')
    type_into("#search_n", "300")
    type_into("#generations", "2")
    run_and_wait("#run_search", 180)
    shot(sprintf("13-search-%d", view[[1]]))
    click('a[data-value="Power"]')
  }

  # The event-driven trial: an example loaded with its graph, entries in
  # clinical terms refused with the package's messages, the timeline and
  # boundaries, power by the normal approximation and patient by patient
  # against graph_power() on the same design and seed, and the R code.
  ready <- "document.getElementById('events_ready') !== null && document.getElementById('events_ready').dataset.ready == 'yes'"
  events_error_has <- function(text) {
    wait_for(sprintf("document.getElementById('events_error').innerText.indexOf(%s) >= 0", encodeString(text, quote = "'")), 60)
  }
  browser$Emulation$setDeviceMetricsOverride(width = 1400, height = 1000, deviceScaleFactor = 1, mobile = FALSE)
  click("#compare_clear")
  type_into("#success", "")
  click('a[data-value="Trial"]')
  choose("#ev_example", "one")
  click("#ev_load")
  check("an example loads its graph and switches to the event-driven trial",
        wait_for("document.querySelectorAll('.vn-table tr').length == 2 && document.getElementById('n_1').innerText == 'OS'") &&
          identical(js("document.querySelector('input[name=trial_kind]:checked').value"), "events"))
  check("the example's design is built at once", wait_for(ready, 90))
  check("the timeline is drawn", wait_for("document.querySelector('#events_plot img') !== null", 30))
  an <- read_table("events_analyses")
  check("the analyses of the validated design: months 26.65 and 33.10",
        identical(unname(an[, "month"]), c("26.65", "33.10")))
  shot_page("14-events-one", 1400)
  type_into("#ev_hr", "-1")
  check("a negative hazard ratio is refused with the package's message",
        events_error_has("Endpoints: `hazard_ratio` must be > 0.") &&
          wait_for("document.getElementById('design_error').innerText.indexOf('hazard_ratio') >= 0"))
  type_into("#ev_hr", "0.7")
  type_into("#ev_analyses", "900 OS events")
  check("an events trigger the trial never reaches is refused",
        events_error_has("Design: Analysis 1 waits for 900 events of OS, but only"))
  check("the page is still alive after the refused entries", isTRUE(js("Shiny.shinyapp.isConnected()")))
  shot_page("15-events-invalid", 1024)
  type_into("#ev_analyses", "70% of OS events\nfollow-up 6")
  check("a corrected entry builds the design again",
        wait_for(ready, 60) && wait_for("document.getElementById('events_error').innerText == ''"))
  click('a[data-value="Power"]')
  choose("#simulation", "normal")

  # PFS and OS in a subgroup and the whole population, with its graph.
  click('a[data-value="Trial"]')
  choose("#ev_example", "pfs_os")
  click("#ev_load")
  check("the PFS/OS example loads its four hypotheses",
        wait_for("document.querySelectorAll('.vn-table tr').length == 5 && document.getElementById('n_4').innerText == 'OS_F'"))
  check("its design is built", wait_for(sprintf("%s && document.querySelectorAll('#events_hypotheses tr').length == 9", ready), 120))
  bounds <- read_table("events_boundaries")
  h <- c("PFS_S", "PFS_F", "OS_S", "OS_F")
  g <- graph(c(0.4, 0.1, 0.4, 0.1), rbind(c(0, 0.5, 0.5, 0), c(0, 0, 0, 1), c(0.5, 0, 0, 0.5), c(0, 1, 0, 0)), names = h)
  trial <- design_events(
    enrollment = enroll_piecewise(c(10, 30), c(4, Inf), n_max = 800),
    populations = populations_nested(subgroup = 0.4, names = c("S", "F")),
    endpoints = endpoint_illness_death(pfs_median = c(S = 7, "not S" = 5), os_median = c(S = 18, "not S" = 14),
                                       pfs_hazard_ratio = c(S = 0.6, "not S" = 0.8),
                                       os_hazard_ratio = c(S = 0.7, "not S" = 0.85), dropout = 0.05),
    hypotheses = list(PFS_S = hypothesis_logrank("PFS", "S", analyses = 1),
                      PFS_F = hypothesis_logrank("PFS", "F", analyses = 1, stratified = TRUE),
                      OS_S = hypothesis_logrank("OS", "S"),
                      OS_F = hypothesis_logrank("OS", "F", stratified = TRUE)),
    analyses = list(analysis_events(450, "PFS", "F"), analysis_events(400, "OS", "F", gap = 6))
  )
  truth <- events_boundaries(trial, g)
  check("the boundaries are events_boundaries()'s at every reachable level",
        !is.null(bounds) && identical(unname(bounds[, "z"]), ifelse(is.finite(truth$z), formatC(truth$z, format = "f", digits = 4), "-")) &&
          identical(unname(bounds[, "level"]), paste0(varnel:::format_number(truth$level, 4), ifelse(truth$initial, "*", ""))))
  for (width in c(1024, 1400)) shot_page(sprintf("16-events-trial-%d", width), width)
  click('a[data-value="Power"]')
  type_into("#label", "subgroup_first")
  type_into("#n_sim", "20000")
  type_into("#seed", "3")
  type_into("#success", "PFS_S & OS_S")
  check("the power run on the event-driven design finishes", run_and_wait("#run_power", 180) &&
          wait_for("document.querySelector('#power_table table') !== null"))
  shown <- read_table("power_table")
  set.seed(3)
  expected <- graph_power(list(subgroup_first = g), trial, n_sim = 20000, success = list(`PFS_S & OS_S` = c("PFS_S", "OS_S")),
                          progress = FALSE)
  page_numbers <- function(shown, tab) {
    label <- ifelse(is.na(tab$hypothesis), tab$measure, paste(tab$measure, tab$hypothesis))
    got <- shown[cbind(match(label, shown[, "measure"]), match(tab$graph, colnames(shown)))]
    want <- sprintf("%s (%s)", formatC(tab$estimate, format = "f", digits = 4), formatC(tab$se, format = "f", digits = 4))
    list(got = got, want = want)
  }
  cmp <- page_numbers(shown, expected$table)
  check(sprintf("the page shows graph_power()'s %d numbers on the event-driven design", length(cmp$want)),
        !is.null(shown) && identical(cmp$got, cmp$want))
  for (width in c(1024, 1400)) shot_page(sprintf("17-events-power-%d", width), width)
  href <- js("document.getElementById('download_code').getAttribute('href')")
  code <- readLines(paste0(base, "/", href), warn = FALSE)
  env <- new.env()
  rerun <- tryCatch({
    capture.output(eval(parse(text = code), env))
    env$result
  }, error = function(e) NULL)
  check("the downloaded R code writes the design_events() call", any(grepl("^trials <- design_events\\(", code)))
  check("the downloaded R code reruns the event-driven comparison", identical(rerun$table, expected$table))
  writeLines(code, file.path(out, "events-code.R"))

  choose("#simulation", "patients")
  type_into("#n_sim", "2000")
  check("the patient-level run finishes", run_and_wait("#run_power", 300) &&
          wait_for("document.querySelector('#power_table table') !== null"))
  shown <- read_table("power_table")
  set.seed(3)
  expected <- graph_power(list(subgroup_first = g), trial, n_sim = 2000, success = list(`PFS_S & OS_S` = c("PFS_S", "OS_S")),
                          simulation = "patients", progress = FALSE)
  cmp <- page_numbers(shown, expected$table)
  check("the page shows the patient-level graph_power() numbers", !is.null(shown) && identical(cmp$got, cmp$want))
  shot_page("18-events-patients", 1400)
  code <- readLines(paste0(base, "/", js("document.getElementById('download_code').getAttribute('href')")), warn = FALSE)
  env <- new.env()
  rerun <- tryCatch({
    capture.output(eval(parse(text = code), env))
    env$result
  }, error = function(e) NULL)
  check("the downloaded R code reruns the patient-level comparison", identical(rerun$table, expected$table))
  choose("#simulation", "normal")
  js("document.querySelector('input[name=trial_kind][value=normal]').click()")

  local <- grepl(sprintf("^(%s|data:|blob:|about:)", base), requested)
  check(sprintf("the page fetched nothing from the network (%d requests, all local)", length(requested)),
        length(requested) > 0 && all(local))
  if (!all(local)) cat("  not local:", requested[!local], sep = "\n  ")
}, error = function(e) check(sprintf("the browser run ends without error (%s)", conditionMessage(e)), FALSE))

invisible(try(browser$close(), silent = TRUE))
invisible(app$kill())
finish()
