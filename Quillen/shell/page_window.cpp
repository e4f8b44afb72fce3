/*
 * Assembles the window, its controller and the page's features, and plugs the features into the
 * controller before anything loads.
 */
#include "Quillen/shell/page_window.h"

namespace quillen::app {

PageWindow::PageWindow(PageWindowServices services)
    : PageWindow(services, ChromiumExtensionSetUp::placesFromEnvironment(services.bundle)) {}

// Members are built in the header's order, not this list's: the window exists before the
// controller that takes it, and `safari` and `workspace` before the features that use them.
PageWindow::PageWindow(PageWindowServices services, ChromiumExtensionSetUp::Places browserPlaces)
    : controller(window, services.installer, services.bundle, services.opener, services.logger),
      savePanel(window.window()),
      toolLink(controller, services.defaults, services.bundle, services.logger, savePanel),
      safariWatch(controller, services.queue, safari, services.logger),
      browsers(controller,
               {services.queue, services.http, services.defaults, services.bundle, services.logger, services.opener,
                workspace},
               std::move(browserPlaces)) {
  window.attach(controller);
  toolLink.plugInto(controller.features);
  safariWatch.plugInto(controller.features);
  browsers.plugInto(controller.features);
}

void PageWindow::show() {
  // The constructor has already attached the window, so the end of this load reaches the
  // controller.
  controller.viewDidLoad();
  gtk_widget_show_all(GTK_WIDGET(window.window()));
}

void PageWindow::showAbout() {
  gtk_window_present(window.window());
  controller.showAbout();
}

}  // namespace quillen::app
