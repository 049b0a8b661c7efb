// Placeholder until the page lands: shows that the host API is reachable.
document.body.dataset.host = typeof ombrelHost;
