# The designer's Shiny app: page layout and the wiring of its controls to
# the plain functions of designer_draft.R, designer_inputs.R,
# designer_tables.R, designer_code.R and designer_jobs.R.

#' Design a testing strategy in the browser
#'
#' Starts the varnel designer, a Shiny app in which you draw a graph
#' (start from a standard graph or an empty one; add, rename and delete
#' hypotheses; type weights and transitions into a table, with the graph
#' redrawn at once and invalid entries marked where they are), set the
#' design (marginal powers, one correlation for every pair or a matrix,
#' alpha), simulate the power
#' of one graph or compare several on the same trials, search for the graph
#' with the most power and take it into the editor, test observed p-values
#' with adjusted p-values, and download the graph as a PNG and as R code
#' that rebuilds it and reruns the comparison.
#'
#' Instead of marginal powers and a correlation, the trials may be an
#' event-driven trial described in clinical terms on the Trial tab
#' (enrollment, a subgroup, one endpoint or PFS and OS from an
#' illness-death model, dropout, analyses triggered by events or calendar
#' time, the hypotheses' endpoints and populations, spending), built by
#' [design_events()]; the tab shows its timeline, analyses and the current
#' graph's boundaries at every level a hypothesis can reach
#' ([events_boundaries()]), and power runs simulate the graphs on it, by
#' the normal approximation or patient by patient. Its R code writes the
#' `design_events()` call.
#'
#' Simulations and searches run in a background R process (through the
#' callr package), so the page keeps answering while they run; a progress
#' bar shows how far they are and a button cancels them. The numbers are
#' those of [graph_power()] and [graph_optimize()] with `set.seed(seed)`.
#' The page loads nothing from the network.
#'
#' @param graph Optional `varnel_graph` to start from; default Holm's
#'   procedure on three hypotheses.
#' @param port,host The port (`NULL`: a free one) and the address the app
#'   listens on.
#' @param launch.browser Whether to open the app in a browser.
#' @return Nothing useful; called for running the app until it is stopped.
#' @seealso `vignette("designer")`.
#' @export
#' @examples
#' if (interactive()) run_designer(graph_two_doses())
run_designer <- function(graph = NULL, port = NULL, host = "127.0.0.1", launch.browser = interactive()) {
  if (!is.null(graph)) check_graph(graph)
  if (!is.null(port)) check_count(port, "port", min = 1, max = 65535)
  if (!is.character(host) || length(host) != 1L || is.na(host)) {
    varnel_abort(sprintf("`host` must be one address, not %s.", describe_type(host)), "type")
  }
  check_flag(launch.browser, "launch.browser")
  for (pkg in c("shiny", "callr")) require_suggested(pkg, "run_designer()")
  start <- if (is.null(graph)) standard_graph("holm", 3) else graph
  app <- shiny::shinyApp(designer_ui(), designer_server(start))
  shiny::runApp(app, port = port, host = host, launch.browser = launch.browser)
}

designer_script <- "
var vnPending = {};
function vnSend(el) {
  clearTimeout(el.vnTimer); delete vnPending[el.id];
  Shiny.setInputValue('cell_edit', {row: el.dataset.row, col: el.dataset.col, value: el.value,
    at: Date.now()}, {priority: 'event'});
}
$(document).on('input', 'input.vn-cell', function() {
  var el = this; clearTimeout(el.vnTimer); vnPending[el.id] = el;
  el.vnTimer = setTimeout(function() { vnSend(el); }, 150);
});
// A button pressed right after typing acts on what was typed: pending
// edits go before the click does.
$(document).on('mousedown keydown', 'button, a', function() {
  Object.keys(vnPending).forEach(function(id) { vnSend(vnPending[id]); });
});
// The correlation field grows with the rows of a matrix.
$(document).on('input', '#corr', function() {
  this.style.height = 'auto'; this.style.height = (this.scrollHeight + 4) + 'px';
});
Shiny.addCustomMessageHandler('vn-mark', function(ids) {
  $('.vn-bad').removeClass('vn-bad');
  [].concat(ids).forEach(function(id) {
    var el = document.getElementById(id);
    if (el) el.classList.add('vn-bad');
  });
});"

designer_style <- "
body { font-family: sans-serif; } .vn-table input { width: 5em; }
.vn-scroll { overflow-x: auto; max-width: 100%; margin-bottom: 6px; }
.vn-table td, .vn-table th { padding: 2px 4px; } .vn-table th { white-space: nowrap; font-size: 90%; }
.vn-scroll .table { width: auto; } #corr { font-family: monospace; } .vn-bad { border: 2px solid #c0392b; background: #fdecea; }
.vn-error { color: #c0392b; font-weight: bold; min-height: 1.4em; }
.vn-bar { height: 14px; background: #eee; border: 1px solid #aaa; }
.vn-bar div { height: 100%; background: #2e86c1; }"

designer_ui <- function() {
  shiny::fluidPage(
    shiny::tags$head(shiny::tags$style(designer_style), shiny::tags$script(designer_script)),
    shiny::titlePanel("varnel designer", windowTitle = "varnel designer"),
    shiny::fluidRow(
      shiny::column(6,
        shiny::wellPanel(
          shiny::fluidRow(
            shiny::column(6, shiny::selectInput("start", "Start from", standard_graph_choices, selectize = FALSE)),
            shiny::column(3, shiny::numericInput("start_m", "Hypotheses", 3, min = 1, max = 26)),
            shiny::column(3, shiny::br(), shiny::actionButton("load", "Load"))
          ),
          shiny::fluidRow(
            shiny::column(4, shiny::selectInput("hypothesis", "Hypothesis", "H1", selectize = FALSE)),
            shiny::column(4, shiny::textInput("new_name", "Name")),
            shiny::column(4, shiny::br(), shiny::actionButton("add", "Add"), shiny::actionButton("rename", "Rename"),
                     shiny::actionButton("delete", "Delete"))
          )
        ),
        shiny::div(class = "vn-scroll", id = "editor_box", shiny::uiOutput("editor")),
        shiny::div(class = "vn-error", shiny::textOutput("graph_error")),
        shiny::plotOutput("graph_plot", height = "340px"),
        shiny::downloadButton("download_png", "Graph as PNG"),
        shiny::downloadButton("download_code", "R code")
      ),
      shiny::column(6,
        shiny::fluidRow(
          shiny::column(4, shiny::numericInput("alpha", "alpha", 0.025, min = 0, max = 1, step = 0.005)),
          shiny::column(4, shiny::numericInput("n_sim", "Trials", 1e4, min = 1, max = designer_max_trials, step = 1e4)),
          shiny::column(4, shiny::numericInput("seed", "Seed", 1, min = 0))
        ),
        shiny::radioButtons("trial_kind", "Trials", c("Marginal powers and correlation" = "normal",
                                                      "Event-driven trial (tab Trial)" = "events"), inline = TRUE),
        shiny::conditionalPanel("input.trial_kind == 'normal'",
          shiny::textAreaInput("corr", "Correlation of the test statistics: one number for every pair, or the matrix (a row per line)",
                               "0", rows = 1, width = "100%")
        ),
        shiny::div(class = "vn-error", shiny::textOutput("design_error")),
        shiny::uiOutput("job_status"),
        shiny::tabsetPanel(id = "tabs",
          shiny::tabPanel("Power",
            shiny::textAreaInput("success", "Success criteria (one per line, e.g. H1 & H2)", rows = 2),
            shiny::fluidRow(
              shiny::column(5, shiny::textInput("label", "Label of the current graph", "holm")),
              shiny::column(7, shiny::br(), shiny::actionButton("compare_add", "Add to comparison"),
                       shiny::actionButton("compare_clear", "Clear"))
            ),
            shiny::textOutput("compare_list"),
            shiny::conditionalPanel("input.trial_kind == 'events'",
              shiny::selectInput("simulation", "Event-driven trials simulated",
                                 c("by the normal approximation of the log-rank statistics" = "normal",
                                   "patient by patient (slower: about a second per 10,000 trials on a quiet machine)" = "patients"),
                                 selectize = FALSE, width = "100%")
            ),
            shiny::actionButton("run_power", "Run power", class = "btn-primary"),
            shiny::div(class = "vn-error", shiny::textOutput("power_error")),
            shiny::div(class = "vn-scroll", shiny::tableOutput("power_table")),
            shiny::helpText(id = "measure_help", measure_help)
          ),
          shiny::tabPanel("Search",
            shiny::fluidRow(
              shiny::column(4, shiny::numericInput("search_n", "Trials per candidate", 2000, min = 100)),
              shiny::column(4, shiny::numericInput("generations", "Generations", 20, min = 0)),
              shiny::column(4, shiny::br(), shiny::actionButton("run_search", "Search", class = "btn-primary"))
            ),
            shiny::div(class = "vn-error", shiny::textOutput("search_error")),
            shiny::p(shiny::textOutput("search_summary")),
            shiny::div(class = "vn-scroll", shiny::tableOutput("search_table")),
            shiny::strong(shiny::textOutput("found_title")),
            shiny::div(class = "vn-scroll", shiny::tableOutput("found_table")),
            shiny::actionButton("use_found", "Use found graph"),
            shiny::helpText("Takes the found graph into the editor, rounded to 4 decimals (sums kept).")
          ),
          events_tab(),
          shiny::tabPanel("Test",
            shiny::textInput("pvalues", "Observed p-values, in the order of the hypotheses"),
            shiny::selectInput("test_kind", "Test", c("shortcut", "closure (Simes)" = "simes"), selectize = FALSE),
            shiny::actionButton("run_test", "Test", class = "btn-primary"),
            shiny::div(class = "vn-error", shiny::textOutput("test_error")),
            shiny::tableOutput("test_table")
          )
        )
      )
    )
  )
}

# The tab of the event-driven trial: its entries in clinical terms (with
# the defaults of events_fields_default()), then the design's timeline,
# analyses, hypotheses by analysis and boundaries.
events_tab <- function() {
  d <- events_fields_default()
  text <- function(id, label, width = NULL) shiny::textInput(id, label, d[[id]], width = width)
  number <- function(id, label, ...) shiny::numericInput(id, label, d[[id]], ...)
  shiny::tabPanel("Trial", value = "Trial",
    shiny::conditionalPanel("input.trial_kind != 'events'",
      shiny::p(class = "vn-error", "Choose \"Event-driven trial\" above to simulate the graphs on this trial.")),
    shiny::fluidRow(
      shiny::column(8, shiny::selectInput("ev_example", "Example (loads its graph into the editor)", events_example_choices(),
                                          selectize = FALSE, width = "100%")),
      shiny::column(4, shiny::br(), shiny::actionButton("ev_load", "Load example", class = "btn-block"))
    ),
    shiny::fluidRow(
      shiny::column(4, text("ev_rate", "Enrollment rates (patients/month)")),
      shiny::column(3, text("ev_duration", "Durations (months)")),
      shiny::column(3, number("ev_n_max", "Maximum patients", min = 1)),
      shiny::column(2, number("ev_ratio", "Ratio T:C", min = 0, step = 0.5))
    ),
    shiny::fluidRow(
      shiny::column(4, text("ev_subgroup", "Subgroup S prevalence (empty: none)")),
      shiny::column(5, shiny::selectInput("ev_model", "Endpoints", c("One endpoint" = "one",
                                                                   "PFS and OS (illness-death)" = "pfs_os"),
                                          d$ev_model, selectize = FALSE)),
      shiny::column(3, text("ev_dropout", "Annual dropout"))
    ),
    shiny::conditionalPanel("input.ev_model == 'one'", shiny::fluidRow(
      shiny::column(4, text("ev_name", "Endpoint name")),
      shiny::column(4, text("ev_median", "Control median (months)")),
      shiny::column(4, text("ev_hr", "Hazard ratio"))
    )),
    shiny::conditionalPanel("input.ev_model == 'pfs_os'", shiny::fluidRow(
      shiny::column(3, text("ev_pfs_median", "PFS control median")),
      shiny::column(3, text("ev_os_median", "OS control median")),
      shiny::column(3, text("ev_pfs_hr", "PFS hazard ratio")),
      shiny::column(3, text("ev_os_hr", "OS hazard ratio"))
    )),
    shiny::helpText("Medians and hazard ratios: one number, or two (S, not S) with a subgroup."),
    shiny::textAreaInput("ev_analyses", "Analyses, one per line in calendar order", d$ev_analyses, rows = 2, width = "100%"),
    shiny::textAreaInput("ev_hypotheses", "Hypotheses of the graph, one per line", d$ev_hypotheses, rows = 4, width = "100%"),
    shiny::helpText("Analyses: \"450 PFS events in F\", \"70% of OS events\", \"month 24\" or \"follow-up 6\"",
                    "(months after the last patient), with \", gap 6\", \", follow-up 6\" or \", month 30\" after a comma.",
                    "Hypotheses: \"name: endpoint in population at 1, 2, stratified\" (population, analyses and stratified",
                    "may be left out: the whole population, every analysis, unstratified)."),
    shiny::fluidRow(
      shiny::column(4, shiny::selectInput("ev_spending", "Efficacy spending", c("O'Brien-Fleming type" = "obrien_fleming",
                                          "Pocock type" = "pocock", "Hwang-Shih-DeCani" = "hsd"), d$ev_spending, selectize = FALSE)),
      shiny::column(2, number("ev_gamma", "gamma", step = 1)),
      shiny::column(4, shiny::selectInput("ev_futility", "Futility (non-binding)", c("none" = "none",
                                          "Hwang-Shih-DeCani beta spending" = "hsd"), d$ev_futility, selectize = FALSE)),
      shiny::column(2, number("ev_futility_gamma", "gamma", step = 1))
    ),
    shiny::div(class = "vn-error", id = "events_error_box", shiny::textOutput("events_error")),
    shiny::uiOutput("events_state"),
    shiny::plotOutput("events_plot", height = "300px"),
    shiny::strong("Analyses"),
    shiny::div(class = "vn-scroll", shiny::tableOutput("events_analyses")),
    shiny::strong("Hypotheses by analysis (expected events of both arms; hr: average hazard ratio; mean of z under the design's effect)"),
    shiny::div(class = "vn-scroll", shiny::tableOutput("events_hypotheses")),
    shiny::strong("Boundaries of the current graph at every level a hypothesis can reach (* initial level)"),
    shiny::div(class = "vn-scroll", shiny::tableOutput("events_boundaries")),
    shiny::helpText("z, p: the efficacy bound as a z value and a nominal p-value; hr: the approximate hazard ratio at",
                    "the bound; futility_z: the non-binding futility bound; power: the probability that the hypothesis",
                    "alone, at that level, is rejected by that analysis (normal approximation). The analyses' months",
                    "are in the table above.")
  )
}

# The editor's table: one row per hypothesis with its name, weight,
# marginal power and transitions to every other hypothesis.
# `bad` holds the ids of the cells to mark (see error_cells()): marked as
# the table is drawn, so that a redrawn table keeps its marks.
editor_table <- function(draft, bad = character(0)) {
  m <- length(draft$names)
  class_of <- function(id, base = NULL) paste(c(base, if (id %in% bad) "vn-bad"), collapse = " ")
  cell <- function(id, value, row, col) {
    shiny::tags$input(type = "text", id = id, class = class_of(id, "vn-cell"), value = value, title = value,
                 `data-row` = row, `data-col` = col)
  }
  header <- shiny::tags$tr(lapply(c("hypothesis", "weight", "power", paste("to", draft$names)), shiny::tags$th))
  rows <- lapply(seq_len(m), function(i) {
    shiny::tags$tr(
      shiny::tags$td(id = sprintf("n_%d", i), class = class_of(sprintf("n_%d", i)), draft$names[i]),
      shiny::tags$td(cell(sprintf("w_%d", i), draft$weights[i], i, "weight")),
      shiny::tags$td(cell(sprintf("p_%d", i), draft$power[i], i, "power")),
      lapply(seq_len(m), function(j) {
        if (i == j) return(shiny::tags$td("-"))
        shiny::tags$td(cell(sprintf("t_%d_%d", i, j), draft$transitions[i, j], i, j))
      })
    )
  })
  shiny::tags$table(class = "vn-table", header, rows)
}

designer_server <- function(start) {
  start_names <- hypothesis_names(start)
  function(input, output, session) {
    state <- do.call(shiny::reactiveValues, c(
      list(draft = draft_from_graph(start), version = 0, last_graph = start, compare = list()),
      runs_idle()
    ))
    # The runs' fields change through the functions of designer_jobs.R;
    # a field set to the value it holds invalidates nothing.
    runs_now <- function() shiny::isolate(lapply(stats::setNames(nm = names(runs_idle())), function(k) state[[k]]))
    set_runs <- function(runs) for (field in names(runs_idle())) state[[field]] <- runs[[field]]
    set_draft <- function(draft) {
      state$draft <- draft
      state$version <- state$version + 1
      shiny::updateSelectInput(session, "hypothesis", choices = draft$names)
    }
    # A change of the hypotheses themselves: the table is redrawn and the
    # results of earlier runs are dropped.
    edit <- function(change) tryCatch({
      set_draft(change(state$draft))
      set_runs(runs_forget(runs_now()))
    }, varnel_error = function(e) {
      shiny::showNotification(conditionMessage(e), type = "error")
    })
    shiny::observeEvent(TRUE, set_draft(state$draft), once = TRUE)
    shiny::observeEvent(input$load, edit(function(d) {
      draft_from_graph(standard_graph(input$start, field_count(input$start_m, "Hypotheses", 1, 26)))
    }))
    shiny::observeEvent(input$add, edit(function(d) draft_add(d, input$new_name)))
    shiny::observeEvent(input$rename, {
      old <- input$hypothesis
      edit(function(d) draft_rename(d, old, input$new_name))
      new <- trimws(input$new_name)
      if (old %in% shiny::isolate(state$draft$names)) return()
      shiny::updateTextAreaInput(session, "success", value = success_rename(input$success, old, new))
      shiny::updateTextAreaInput(session, "ev_hypotheses", value = events_rename(input$ev_hypotheses, old, new))
    })
    shiny::observeEvent(input$delete, edit(function(d) draft_delete(d, input$hypothesis)))
    shiny::observeEvent(input$cell_edit, {
      e <- input$cell_edit
      col <- if (e$col %in% c("weight", "power")) e$col else as.integer(e$col)
      # An edit that arrives after its row was deleted is dropped.
      edited <- tryCatch(draft_set(state$draft, as.integer(e$row), col, e$value), varnel_error = function(e) NULL)
      if (!is.null(edited)) state$draft <- edited
    })
    checked <- shiny::reactive(draft_graph(state$draft))
    # The event-driven design is rebuilt when its fields (after a pause in
    # typing), alpha or the hypotheses' names change, not at every edit of
    # a weight: it takes a second or more.
    names_now <- shiny::reactiveVal(start_names)
    shiny::observe(names_now(state$draft$names))
    ev_fields <- shiny::debounce(shiny::reactive(
      lapply(stats::setNames(nm = names(events_fields_default())), function(id) input[[id]])
    ), 700)
    events_design <- shiny::reactive(draft_events_design(ev_fields(), names_now(), input$alpha))
    events_mode <- shiny::reactive(identical(input$trial_kind, "events"))
    trials <- shiny::reactive({
      if (events_mode()) events_design() else draft_design(state$draft, input$corr, input$alpha)
    })
    marks <- shiny::reactive(c(checked()$cells, trials()$cells))
    output$editor <- shiny::renderUI({
      state$version
      shiny::isolate(editor_table(state$draft, marks()))
    })
    shiny::observe({
      if (!is.null(checked()$value)) state$last_graph <- checked()$value
      session$sendCustomMessage("vn-mark", as.list(marks()))
    })
    output$graph_error <- shiny::renderText(checked()$error)
    output$design_error <- shiny::renderText(trials()$error)
    output$graph_plot <- shiny::renderPlot(plot(
      state$last_graph, main = if (!is.null(checked()$error)) "The last valid graph (correct the entry marked above)"
    ))

    shiny::observeEvent(input$compare_add, {
      g <- checked()$value
      if (is.null(g)) return(shiny::showNotification("The graph has an error; correct it first.", type = "error"))
      label <- trimws(input$label)
      if (!nzchar(label)) return(shiny::showNotification("Give the graph a label.", type = "error"))
      compare <- state$compare
      compare[[label]] <- g
      state$compare <- compare
    })
    shiny::observeEvent(input$compare_clear, state$compare <- list())
    shiny::observeEvent(
      list(state$draft, state$compare, input$corr, input$alpha, input$n_sim, input$seed, input$success,
           input$label, input$search_n, input$generations, input$trial_kind, input$simulation, ev_fields()),
      set_runs(runs_edited(runs_now())),
      ignoreInit = TRUE
    )
    output$compare_list <- shiny::renderText(compare_text(state$compare, checked()$value, input$label))
    settings_now <- function() {
      settings <- run_settings(state$compare, checked(), trials(), input$label, input$n_sim, input$seed,
                               input$success, state$draft$names)
      events <- events_mode()
      c(settings, list(events = if (events) trials()$pieces,
                       simulation = if (events && identical(input$simulation, "patients")) "patients" else "normal"))
    }
    start_job <- function(kind, make_args) {
      if (!is.null(state$job)) return(shiny::showNotification("A run is going on; wait or cancel it.", type = "warning"))
      settings <- tryCatch({
        s <- settings_now()
        c(s, list(args = make_args(s)))
      }, varnel_error = function(e) e)
      if (inherits(settings, "varnel_error")) return(set_runs(runs_refused(runs_now(), kind, conditionMessage(settings))))
      set_runs(runs_started(runs_now(), kind, job_start(kind, settings$args, settings$seed)))
    }
    shiny::observeEvent(input$run_power, start_job("power", function(x) {
      list(graph = x$graphs, design = x$design, n_sim = x$n_sim, success = x$success, simulation = x$simulation)
    }))
    shiny::observeEvent(input$run_search, start_job("optimize", function(x) {
      if (!is.null(x$events)) {
        varnel_abort("The search runs on marginal powers and a correlation; choose them under Trials to search.", "value")
      }
      list(design = x$design, n_sim = field_count(input$search_n, "Trials per candidate", 100, designer_max_trials),
           generations = field_count(input$generations, "Generations", 0, 1000),
           n_validate = 1e4, reference = x$graphs[[1]])
    }))
    shiny::observe({
      job <- state$job
      if (is.null(job)) return()
      shiny::invalidateLater(250)
      set_runs(runs_polled(runs_now(), job_poll(job)))
    })
    shiny::observeEvent(input$cancel, {
      if (is.null(state$job)) return()
      job_cancel(state$job)
      set_runs(runs_cancelled(runs_now()))
    })
    session$onSessionEnded(function() shiny::isolate(if (!is.null(state$job)) job_cancel(state$job)))
    output$job_status <- shiny::renderUI({
      shown <- c(idle = "", done = "Finished.", failed = "The run failed; see the message below.",
                 cancelled = "Cancelled.")
      if (is.null(state$job)) {
        return(shiny::div(id = "job_state", `data-state` = state$status, shown[state$status]))
      }
      shiny::div(id = "job_state", `data-state` = "running",
        shiny::div(class = "vn-bar", id = "job_bar", shiny::div(style = sprintf("width: %.0f%%", 100 * state$progress))),
        sprintf("%s: %.0f%% ", if (state$job$kind == "power") "Simulating" else "Searching", 100 * state$progress),
        shiny::actionButton("cancel", "Cancel")
      )
    })
    output$power_error <- shiny::renderText(state$errors$power)
    output$search_error <- shiny::renderText(state$errors$optimize)
    output$power_table <- shiny::renderTable(if (!is.null(state$power)) power_display(state$power))
    output$search_summary <- shiny::renderText(if (!is.null(state$optimize)) search_summary(state$optimize))
    output$search_table <- shiny::renderTable(if (!is.null(state$optimize)) search_display(state$optimize))
    output$found_title <- shiny::renderText(if (!is.null(state$optimize)) "The graph found, rounded to 4 decimals")
    output$found_table <- shiny::renderTable(if (!is.null(state$optimize)) graph_display(state$optimize$graph))
    shiny::observeEvent(input$use_found, {
      if (is.null(state$optimize)) return()
      draft <- draft_from_graph(state$optimize$graph, digits = 4)
      if (identical(draft$names, state$draft$names)) draft[c("power", "layout")] <- state$draft[c("power", "layout")]
      set_draft(draft)
    })
    tested <- shiny::eventReactive(input$run_test, tryCatch({
      g <- checked()$value
      if (is.null(g)) varnel_abort(checked()$error, "graph")
      alpha <- field_number(input$alpha, "alpha", 0, 1, open = TRUE)
      p <- stats::setNames(parse_numbers(input$pvalues, "p"), NULL)
      result <- if (input$test_kind == "simes") {
        graph_test(g, p, alpha = alpha, test = "closure", tests = "simes")
      } else {
        graph_test(g, p, alpha = alpha)
      }
      list(table = test_display(result), error = NULL)
    }, varnel_error = function(e) list(table = NULL, error = conditionMessage(e))))
    output$test_table <- shiny::renderTable(tested()$table)
    output$test_error <- shiny::renderText(tested()$error)
    # The event-driven trial's tab: its design, and the boundaries of the
    # current graph on it.
    output$events_error <- shiny::renderText(events_design()$error)
    # An entry in error leaves the last valid design on the screen, said so.
    shown_design <- shiny::reactiveVal(NULL)
    shiny::observe({
      d <- events_design()$value
      if (!is.null(d)) shown_design(d)
    })
    output$events_state <- shiny::renderUI({
      valid <- !is.null(events_design()$value)
      d <- shown_design()
      shiny::div(id = "events_ready", `data-ready` = if (valid) "yes" else "no",
                 if (!is.null(d)) shiny::helpText(sprintf(
                   "%s%s patients, the last enrolled at month %.2f; %d analyses; alpha %s.",
                   if (valid) "" else "The last valid design (correct the entry above): ",
                   format(d$model$enrollment$n_max, digits = 6), d$accrual, nrow(d$analyses), format(d$alpha))))
    })
    output$events_plot <- shiny::renderPlot({
      d <- shown_design()
      if (!is.null(d)) plot(d)
    })
    output$events_analyses <- shiny::renderTable(if (!is.null(shown_design())) events_analyses_display(shown_design()))
    output$events_hypotheses <- shiny::renderTable(if (!is.null(shown_design())) events_hypotheses_display(shown_design()))
    output$events_boundaries <- shiny::renderTable({
      d <- shown_design()
      g <- checked()$value
      if (is.null(d) || is.null(g)) return(NULL)
      tryCatch(events_boundaries_display(events_boundaries(d, g)), varnel_error = function(e) NULL)
    })
    shiny::observeEvent(input$ev_load, {
      example <- events_examples()[[input$ev_example]]
      if (is.null(example)) return()
      for (id in names(example$fields)) {
        value <- example$fields[[id]]
        if (id %in% c("ev_model", "ev_spending", "ev_futility")) {
          shiny::updateSelectInput(session, id, selected = value)
        } else if (is.numeric(value)) {
          shiny::updateNumericInput(session, id, value = value)
        } else if (id %in% c("ev_analyses", "ev_hypotheses")) {
          shiny::updateTextAreaInput(session, id, value = value)
        } else {
          shiny::updateTextInput(session, id, value = value)
        }
      }
      shiny::updateRadioButtons(session, "trial_kind", selected = "events")
      shiny::updateTextAreaInput(session, "success", value = "")
      edit(function(d) draft_from_graph(example$graph))
    })
    output$download_png <- shiny::downloadHandler("graph.png", function(file) {
      grDevices::png(file, width = 800, height = 600, res = 110)
      on.exit(grDevices::dev.off())
      plot(state$last_graph)
    })
    output$download_code <- shiny::downloadHandler("varnel-designer.R", function(file) {
      settings <- tryCatch(settings_now(), varnel_error = function(e) e)
      code <- if (inherits(settings, "varnel_error")) {
        paste("# Correct this in the designer first:", conditionMessage(settings))
      } else {
        designer_code(settings$graphs, settings$design, settings$n_sim, settings$seed, settings$success,
                      events = settings$events, simulation = settings$simulation)
      }
      writeLines(code, file)
    })
  }
}
