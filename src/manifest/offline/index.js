// Fetches module preloads itself where the web view cannot; the offline page has none, so this
// does nothing here, but it keeps the page's script shaped like every other page we build.
(function polyfillModulePreload() {
  const relList = document.createElement("link").relList;
  if (relList && relList.supports && relList.supports("modulepreload")) return;
  for (const link of document.querySelectorAll('link[rel="modulepreload"]')) preload(link);
  new MutationObserver((mutations) => {
    for (const mutation of mutations) {
      if (mutation.type !== "childList") continue;
      for (const node of mutation.addedNodes) {
        if (node.tagName === "LINK" && node.rel === "modulepreload") preload(node);
      }
    }
  }).observe(document, { childList: true, subtree: true });
  function preload(link) {
    if (link.ep) return;
    link.ep = true;
    fetch(link.href, { credentials: "same-origin", integrity: link.integrity || undefined });
  }
})();

const retry = document.getElementById("retry");
const last = document.getElementById("last");
const clock = new Intl.DateTimeFormat("zh-CN", {
  hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23",
});

// One attempt per click: the button stays disabled until the answer is in, so a second click
// cannot start a second attempt. A refused or failed call counts as "not reachable".
retry.addEventListener("click", async () => {
  retry.disabled = true;
  let reached = false;
  try {
    reached = await window.__KORVO__.invoke("retry_connect", {});
  } catch {
    reached = false;
  }
  if (!reached) {
    last.hidden = false;
    last.textContent = "上次尝试 " + clock.format(new Date());
  }
  retry.disabled = false;
});
