// The scripts the shell puts into the top frame of every page at document start. User scripts
// are not subject to the page's content-security policy, so they need no nonce.

#include "ui/app.hpp"

namespace korvo::ui {

std::string_view bridge_script() {
    return R"JS((function () {
  if (window.__KORVO__) return;
  const handlers = new Map();
  let next = 1;
  // Every call is a POST to the command's address; the engine names our origin in the request,
  // which page scripts cannot forge. A text body keeps the request "simple", so no preflight.
  function invoke(command, args) {
    return fetch("ipc://localhost/" + encodeURIComponent(command), {
      method: "POST",
      body: JSON.stringify(args === undefined ? {} : args),
    }).then((r) => r.text().then((t) => {
      const value = t ? JSON.parse(t) : null;
      if (r.ok) return value;
      throw value;
    }));
  }
  function listen(event, handler) {
    const id = next++;
    handlers.set(id, { event, handler });
    return invoke("plugin:event|listen", { event, handler: id }).then(
      () => () => {
        handlers.delete(id);
        return invoke("plugin:event|unlisten", { event, eventId: id });
      },
      (e) => {
        handlers.delete(id);
        throw e;
      });
  }
  function dispatch(event, payload) {
    for (const h of Array.from(handlers.values())) {
      if (h.event !== event) continue;
      try {
        h.handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
  Object.defineProperty(window, "__KORVO__", {
    value: Object.freeze({ invoke, listen, __dispatch: dispatch }),
    writable: false,
    configurable: false,
  });
})();
)JS";
}

std::string_view drag_script() {
    return R"JS((function () {
  // An element marked data-korvo-drag-region (empty value: the element itself, not its
  // children) moves the window when pressed with the primary button; a double click toggles
  // maximisation.
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute("data-korvo-drag-region")) return;
    const k = window.__KORVO__;
    if (!k) return;
    e.preventDefault();
    if (e.detail === 2) k.invoke("plugin:window|internal_toggle_maximize", {}).catch(() => {});
    else k.invoke("plugin:window|start_dragging", {}).catch(() => {});
  });
})();
)JS";
}

}  // namespace korvo::ui
