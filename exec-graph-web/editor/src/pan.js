// How far a pan in progress has moved a big graph's canvas beyond the view the canvas library
// holds (canvas.jsx moves it by scrolling, not by the library's transform, until the pan ends):
// the dot grid and the overview add it to that view. `[dx, dy]` in screen pixels.
let shift = [0, 0];
const followers = new Set();

export const panShift = () => shift;
export function setPanShift(dx, dy) {
  shift = [dx, dy];
  for (const f of followers) f();
}
// Calls `f` at each change; returns the function that stops it.
export function followPanShift(f) {
  followers.add(f);
  return () => followers.delete(f);
}
