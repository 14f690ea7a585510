import { useEffect, useState } from "react";

export type Route = { screen: "list" } | { screen: "canvas"; id: string } | { screen: "settings" };

export function parseRoute(pathname: string): Route {
  const canvas = /^\/canvas\/([^/]+)\/?$/.exec(pathname);
  if (canvas) return { screen: "canvas", id: decodeURIComponent(canvas[1]) };
  if (/^\/settings\/?$/.test(pathname)) return { screen: "settings" };
  return { screen: "list" };
}

export function canvasPath(id: string): string {
  return `/canvas/${encodeURIComponent(id)}`;
}

export function navigate(path: string): void {
  if (path === window.location.pathname) return;
  window.history.pushState(null, "", path);
  window.dispatchEvent(new PopStateEvent("popstate"));
}

export function useRoute(): Route {
  const [route, setRoute] = useState(() => parseRoute(window.location.pathname));
  useEffect(() => {
    const update = () => setRoute(parseRoute(window.location.pathname));
    window.addEventListener("popstate", update);
    return () => window.removeEventListener("popstate", update);
  }, []);
  return route;
}
