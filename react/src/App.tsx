import { useEffect } from "react";
import { useRoute } from "./lib/router";
import { CanvasList } from "./screens/CanvasList";
import { CanvasScreen } from "./screens/CanvasScreen";
import { Settings } from "./screens/Settings";

export function App() {
  const route = useRoute();
  useEffect(() => {
    document.title = route.screen === "settings" ? "Settings · Vellorin" : route.screen === "canvas" ? "Canvas · Vellorin" : "Canvases · Vellorin";
  }, [route]);
  switch (route.screen) {
    case "canvas":
      return <CanvasScreen key={route.id} canvasId={route.id} />;
    case "settings":
      return <Settings />;
    default:
      return <CanvasList />;
  }
}
