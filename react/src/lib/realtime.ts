import { io, type Socket } from "socket.io-client";
import type { SessionEvent } from "../chat/reducer";

export type EventListener = (event: SessionEvent) => void;
// Called on every (re)connection once the server has confirmed it; the replay of recent terminal
// events follows right behind that confirmation.
export type ConnectedListener = () => void;

let socket: Socket | null = null;
const eventListeners = new Set<EventListener>();
const connectedListeners = new Set<ConnectedListener>();

function ensureSocket(): Socket {
  if (!socket) {
    socket = io({ path: "/socket.io" });
    socket.on("connected", () => connectedListeners.forEach((listener) => listener()));
    socket.on("session_update", (payload: unknown) => {
      if (payload && typeof payload === "object" && typeof (payload as SessionEvent).type === "string") {
        eventListeners.forEach((listener) => listener(payload as SessionEvent));
      }
    });
  }
  return socket;
}

export function subscribe(onEvent: EventListener, onConnected?: ConnectedListener): () => void {
  ensureSocket();
  eventListeners.add(onEvent);
  if (onConnected) connectedListeners.add(onConnected);
  return () => {
    eventListeners.delete(onEvent);
    if (onConnected) connectedListeners.delete(onConnected);
  };
}

export function isConnected(): boolean {
  return !!socket?.connected;
}
