// Dragging a splitter: pointer capture on the handle, its "dragging" class
// while it moves, and the move handler removed when the button comes up.

export function drag(e: PointerEvent, onMove: (ev: PointerEvent) => void) {
  e.preventDefault();
  const el = e.currentTarget as HTMLElement;
  el.setPointerCapture(e.pointerId);
  el.classList.add('dragging');
  const up = () => {
    el.classList.remove('dragging');
    el.removeEventListener('pointermove', onMove);
    el.removeEventListener('pointerup', up);
  };
  el.addEventListener('pointermove', onMove);
  el.addEventListener('pointerup', up);
}
