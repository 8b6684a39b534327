// The page's own tooltips in place of the browser's: an element's title shows
// after the configured delay, centred under it; the title is moved aside while
// the tooltip shows and put back afterwards. Elements in Monaco's widgets keep
// their own.

export function installTooltips(delay: () => number): () => void {
  let tip: HTMLDivElement | null = null;
  let owner: HTMLElement | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const hide = () => {
    if (timer) clearTimeout(timer);
    timer = null;
    if (owner && owner.dataset.qTitle !== undefined) {
      owner.setAttribute('title', owner.dataset.qTitle);
      delete owner.dataset.qTitle;
    }
    owner = null;
    tip?.remove();
    tip = null;
  };

  const show = (el: HTMLElement, text: string) => {
    tip = document.createElement('div');
    tip.className = 'app-tooltip';
    tip.textContent = text;
    document.body.appendChild(tip);
    const r = el.getBoundingClientRect();
    const w = tip.offsetWidth, h = tip.offsetHeight;
    let x = r.left + r.width / 2 - w / 2;
    x = Math.max(4, Math.min(x, innerWidth - w - 4));
    let y = r.bottom + 6;
    if (y + h > innerHeight - 4) y = r.top - h - 6;
    tip.style.left = `${x}px`;
    tip.style.top = `${Math.max(4, y)}px`;
  };

  const over = (e: MouseEvent) => {
    const el = (e.target as HTMLElement | null)?.closest<HTMLElement>('[title]');
    if (!el || el === owner) return;
    if (el.closest('.monaco-editor, .monaco-menu-container, .quick-input-widget')) return;
    const text = el.getAttribute('title') ?? '';
    if (text.trim() === '') return;
    hide();
    owner = el;
    el.dataset.qTitle = text;
    el.removeAttribute('title');
    timer = setTimeout(() => {
      timer = null;
      if (owner === el && el.isConnected) show(el, text);
    }, delay());
  };

  const out = (e: MouseEvent) => {
    if (!owner) return;
    const to = e.relatedTarget as Node | null;
    if (to && owner.contains(to)) return;
    hide();
  };
  const key = (e: KeyboardEvent) => e.key === 'Escape' && hide();

  document.addEventListener('mouseover', over, true);
  document.addEventListener('mouseout', out, true);
  document.addEventListener('mousedown', hide, true);
  document.addEventListener('wheel', hide, true);
  document.addEventListener('keydown', key, true);
  document.documentElement.addEventListener('mouseleave', hide);
  return () => {
    hide();
    document.removeEventListener('mouseover', over, true);
    document.removeEventListener('mouseout', out, true);
    document.removeEventListener('mousedown', hide, true);
    document.removeEventListener('wheel', hide, true);
    document.removeEventListener('keydown', key, true);
    document.documentElement.removeEventListener('mouseleave', hide);
  };
}
