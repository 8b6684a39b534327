// Dragging with the pointer: capture on the element that got the press (so
// the moves keep coming when the pointer leaves it), its "dragging" class
// while it moves, and both handlers removed when the button comes up, after
// which onUp runs.

export function drag(e: PointerEvent, onMove: (ev: PointerEvent) => void, onUp?: () => void) {
  e.preventDefault();
  const el = e.currentTarget as HTMLElement;
  el.setPointerCapture(e.pointerId);
  el.classList.add('dragging');
  const up = () => {
    el.classList.remove('dragging');
    el.removeEventListener('pointermove', onMove);
    el.removeEventListener('pointerup', up);
    onUp?.();
  };
  el.addEventListener('pointermove', onMove);
  el.addEventListener('pointerup', up);
}
