import { describe, expect, it } from 'vitest';
import { drag } from './drag';

// A handle whose pointer capture is recorded (the test DOM has none).
function handle() {
  const el = document.createElement('div');
  const captured: number[] = [];
  (el as unknown as { setPointerCapture: (id: number) => void }).setPointerCapture = (id) => captured.push(id);
  document.body.append(el);
  return { el, captured };
}

function press(el: HTMLElement) {
  const e = new MouseEvent('pointerdown', { cancelable: true, clientX: 5 }) as PointerEvent;
  Object.defineProperty(e, 'pointerId', { value: 7 });
  let seen: PointerEvent | undefined;
  el.addEventListener('pointerdown', (ev) => {
    seen = ev as PointerEvent;
    drag(ev as PointerEvent, (m) => moves.push(m.clientX), () => ups.push(el.classList.contains('dragging')));
  }, { once: true });
  const moves: number[] = [];
  const ups: boolean[] = [];
  el.dispatchEvent(e);
  return { e: seen!, moves, ups };
}

const move = (el: HTMLElement, x: number) => el.dispatchEvent(new MouseEvent('pointermove', { clientX: x }));
const up = (el: HTMLElement) => el.dispatchEvent(new MouseEvent('pointerup'));

describe('drag', () => {
  it('captures the pointer, reports moves until the button comes up, then runs onUp once', () => {
    const { el, captured } = handle();
    const p = press(el);
    expect(p.e.defaultPrevented).toBe(true);
    expect(captured).toEqual([7]);
    expect(el.classList.contains('dragging')).toBe(true);
    move(el, 10);
    move(el, 20);
    up(el);
    expect(el.classList.contains('dragging')).toBe(false);
    move(el, 30);
    up(el);
    expect(p.moves).toEqual([10, 20]);
    expect(p.ups).toEqual([false]);
  });

  it('works without an onUp', () => {
    const { el } = handle();
    el.addEventListener('pointerdown', (ev) => drag(ev as PointerEvent, () => {}), { once: true });
    el.dispatchEvent(new MouseEvent('pointerdown', { cancelable: true }));
    expect(() => up(el)).not.toThrow();
    expect(el.classList.contains('dragging')).toBe(false);
  });
});
