# The designer's Shiny app: page layout and the wiring of its controls to
# the plain functions of designer_draft.R, designer_inputs.R,
# designer_tables.R, designer_code.R and designer_jobs.R.

#' Design a testing strategy in the browser
#'
#' Starts the varnel designer, a Shiny app in which you draw a graph
#' (start from a standard graph or an empty one; add, rename and delete
#' hypotheses; type weights and transitions into a table, with the graph
#' redrawn at once and invalid entries marked where they are), set the
#' design (marginal powers, a common correlation, alpha), simulate the power
#' of one graph or compare several on the same trials, search for the graph
#' with the most power and take it into the editor, test observed p-values
#' with adjusted p-values, and download the graph as a PNG and as R code
#' that rebuilds it and reruns the comparison.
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
$(document).on('input', 'input.vn-cell', function() {
  var el = this; clearTimeout(el.vnTimer);
  el.vnTimer = setTimeout(function() {
    Shiny.setInputValue('cell_edit', {row: el.dataset.row, col: el.dataset.col, value: el.value,
      at: Date.now()}, {priority: 'event'});
  }, 150);
});
Shiny.addCustomMessageHandler('vn-mark', function(ids) {
  $('.vn-bad').removeClass('vn-bad');
  [].concat(ids).forEach(function(id) { $('#' + id).addClass('vn-bad'); });
});"

designer_style <- "
body { font-family: sans-serif; } .vn-table input { width: 5.5em; }
.vn-table td, .vn-table th { padding: 2px 4px; } .vn-bad { border: 2px solid #c0392b; background: #fdecea; }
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
        shiny::uiOutput("editor"),
        shiny::div(class = "vn-error", shiny::textOutput("graph_error")),
        shiny::plotOutput("graph_plot", height = "340px"),
        shiny::downloadButton("download_png", "Graph as PNG"),
        shiny::downloadButton("download_code", "R code")
      ),
      shiny::column(6,
        shiny::fluidRow(
          shiny::column(3, shiny::numericInput("alpha", "alpha", 0.025, min = 0, max = 1, step = 0.005)),
          shiny::column(3, shiny::numericInput("corr", "Correlation", 0, min = -1, max = 1, step = 0.1)),
          shiny::column(3, shiny::numericInput("n_sim", "Trials", 1e4, min = 1, step = 1e4)),
          shiny::column(3, shiny::numericInput("seed", "Seed", 1, min = 0))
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
            shiny::actionButton("run_power", "Run power", class = "btn-primary"),
            shiny::div(class = "vn-error", shiny::textOutput("power_error")),
            shiny::tableOutput("power_table")
          ),
          shiny::tabPanel("Search",
            shiny::fluidRow(
              shiny::column(4, shiny::numericInput("search_n", "Trials per candidate", 2000, min = 100)),
              shiny::column(4, shiny::numericInput("generations", "Generations", 20, min = 0)),
              shiny::column(4, shiny::br(), shiny::actionButton("run_search", "Search", class = "btn-primary"))
            ),
            shiny::div(class = "vn-error", shiny::textOutput("search_error")),
            shiny::tableOutput("search_table"),
            shiny::actionButton("use_found", "Use found graph")
          ),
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

# The editor's table: one row per hypothesis with its name, weight,
# marginal power and transitions to every other hypothesis.
editor_table <- function(draft) {
  m <- length(draft$names)
  cell <- function(id, value, row, col) {
    shiny::tags$input(type = "text", id = id, class = "vn-cell", value = value, title = value,
                 `data-row` = row, `data-col` = col)
  }
  header <- shiny::tags$tr(lapply(c("hypothesis", "weight", "power", paste("to", draft$names)), shiny::tags$th))
  rows <- lapply(seq_len(m), function(i) {
    shiny::tags$tr(
      shiny::tags$td(id = sprintf("n_%d", i), draft$names[i]),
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
  function(input, output, session) {
    state <- shiny::reactiveValues(
      draft = draft_from_graph(start), version = 0, last_graph = start, compare = list(),
      job = NULL, progress = 0, status = "idle", power = NULL, search = NULL, run = NULL,
      errors = list()
    )
    set_error <- function(where, message) {
      errors <- state$errors
      errors[where] <- list(message)
      state$errors <- errors
    }
    set_draft <- function(draft) {
      state$draft <- draft
      state$version <- state$version + 1
      shiny::updateSelectInput(session, "hypothesis", choices = draft$names)
    }
    edit <- function(change) tryCatch(set_draft(change(state$draft)), varnel_error = function(e) {
      shiny::showNotification(conditionMessage(e), type = "error")
    })
    shiny::observeEvent(TRUE, set_draft(state$draft), once = TRUE)
    shiny::observeEvent(input$load, edit(function(d) draft_from_graph(standard_graph(input$start, input$start_m))))
    shiny::observeEvent(input$add, edit(function(d) draft_add(d, input$new_name)))
    shiny::observeEvent(input$rename, edit(function(d) draft_rename(d, input$hypothesis, input$new_name)))
    shiny::observeEvent(input$delete, edit(function(d) draft_delete(d, input$hypothesis)))
    shiny::observeEvent(input$cell_edit, {
      e <- input$cell_edit
      col <- if (e$col %in% c("weight", "power")) e$col else as.integer(e$col)
      # An edit that arrives after its row was deleted is dropped.
      edited <- tryCatch(draft_set(state$draft, as.integer(e$row), col, e$value), varnel_error = function(e) NULL)
      if (!is.null(edited)) state$draft <- edited
    })
    output$editor <- shiny::renderUI({
      state$version
      editor_table(shiny::isolate(state$draft))
    })
    checked <- shiny::reactive(draft_graph(state$draft))
    trials <- shiny::reactive(draft_design(state$draft, input$corr, input$alpha))
    shiny::observe({
      if (!is.null(checked()$value)) state$last_graph <- checked()$value
      session$sendCustomMessage("vn-mark", as.list(c(checked()$cells, trials()$cells)))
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
    output$compare_list <- shiny::renderText({
      if (!length(state$compare)) "Runs the current graph; add graphs to compare several on the same trials."
      else paste("Compared on the same trials:", paste(names(state$compare), collapse = ", "))
    })
    # Everything a run needs, checked here so that errors show at once.
    run_settings <- function() {
      graphs <- if (length(state$compare)) state$compare else list(current = checked()$value)
      if (is.null(graphs[[1]])) varnel_abort(checked()$error, "graph")
      if (is.null(trials()$value)) varnel_abort(trials()$error, "value")
      graphs <- check_graphs(graphs, "graphs")
      check_count(input$n_sim, "n_sim", min = 1)
      check_count(input$seed, "seed", min = 0, max = .Machine$integer.max)
      list(graphs = graphs, design = trials()$value, n_sim = input$n_sim, seed = input$seed,
           success = parse_success(input$success, state$draft$names))
    }
    start_job <- function(kind, error_output, make_args) {
      if (!is.null(state$job)) return(shiny::showNotification("A run is going on; wait or cancel it.", type = "warning"))
      set_error(error_output, NULL)
      settings <- tryCatch(run_settings(), varnel_error = function(e) e)
      if (inherits(settings, "varnel_error")) return(set_error(error_output, conditionMessage(settings)))
      state$run <- c(settings, list(kind = kind, error_output = error_output))
      state$job <- job_start(kind, make_args(settings), settings$seed)
      state$progress <- 0
      state$status <- "running"
    }
    shiny::observeEvent(input$run_power, start_job("power", "power_error", function(x) {
      list(graph = x$graphs, design = x$design, n_sim = x$n_sim, success = x$success)
    }))
    shiny::observeEvent(input$run_search, start_job("optimize", "search_error", function(x) {
      list(design = x$design, n_sim = input$search_n, generations = input$generations,
           n_validate = 1e4, reference = x$graphs[[1]])
    }))
    shiny::observe({
      job <- state$job
      if (is.null(job)) return()
      shiny::invalidateLater(250)
      polled <- job_poll(job)
      state$progress <- polled$progress
      if (polled$state == "running") return()
      state$job <- NULL
      state$status <- polled$state
      if (polled$state == "failed") {
        set_error(state$run$error_output, polled$error)
      } else if (job$kind == "power") {
        state$power <- polled$result
      } else {
        state$search <- polled$result
      }
    })
    shiny::observeEvent(input$cancel, {
      if (is.null(state$job)) return()
      job_cancel(state$job)
      state$job <- NULL
      state$status <- "cancelled"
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
    output$power_error <- shiny::renderText(state$errors$power_error)
    output$search_error <- shiny::renderText(state$errors$search_error)
    output$power_table <- shiny::renderTable(if (!is.null(state$power)) power_display(state$power))
    output$search_table <- shiny::renderTable(if (!is.null(state$search)) search_display(state$search))
    shiny::observeEvent(input$use_found, {
      if (is.null(state$search)) return()
      draft <- draft_from_graph(state$search$graph)
      if (identical(draft$names, state$draft$names)) draft$power <- state$draft$power
      set_draft(draft)
    })
    tested <- shiny::eventReactive(input$run_test, tryCatch({
      g <- checked()$value
      if (is.null(g)) varnel_abort(checked()$error, "graph")
      p <- stats::setNames(parse_numbers(input$pvalues, "p"), NULL)
      result <- if (input$test_kind == "simes") {
        graph_test(g, p, alpha = input$alpha, test = "closure", tests = "simes")
      } else {
        graph_test(g, p, alpha = input$alpha)
      }
      list(table = test_display(result), error = NULL)
    }, varnel_error = function(e) list(table = NULL, error = conditionMessage(e))))
    output$test_table <- shiny::renderTable(tested()$table)
    output$test_error <- shiny::renderText(tested()$error)
    output$download_png <- shiny::downloadHandler("graph.png", function(file) {
      grDevices::png(file, width = 800, height = 600, res = 110)
      on.exit(grDevices::dev.off())
      plot(state$last_graph)
    })
    output$download_code <- shiny::downloadHandler("varnel-designer.R", function(file) {
      settings <- tryCatch(run_settings(), varnel_error = function(e) NULL)
      code <- if (is.null(settings)) "# The graph or the design has an error; correct it in the designer first." else
        designer_code(settings$graphs, settings$design, settings$n_sim, settings$seed, settings$success)
      writeLines(code, file)
    })
  }
}
