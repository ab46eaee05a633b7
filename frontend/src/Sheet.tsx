// The bottom-sheet frame shared by the dialogs: overlay, head with the close button, scrolling
// body; Escape closes it and Tab keeps focus inside.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { usePage } from './context';

const FOCUSABLE = 'button:not([disabled]), textarea:not([disabled]), input:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

export function Sheet({ title, onClose, children, name }: { title: string; onClose: () => void; children: ComponentChildren; name: string }) {
  const { t } = usePage();
  const sheet = useRef<HTMLDivElement>(null);
  const titleId = `sheet-title-${name}`;

  useEffect(() => {
    sheet.current?.focus();
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      onClose();
      return;
    }
    if (e.key !== 'Tab' || !sheet.current) return;
    // Keep keyboard focus inside the dialog while it is open.
    const items = Array.from(sheet.current.querySelectorAll<HTMLElement>(FOCUSABLE));
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement;
    if (e.shiftKey && (active === first || active === sheet.current)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && active === last) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <div
      class="overlay"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div class={`sheet sheet-${name}`} role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1} ref={sheet} onKeyDown={onKeyDown}>
        <div class="sheet-head">
          <h2 id={titleId}>{title}</h2>
          <button type="button" class="sheet-close" aria-label={t('close')} title={t('close')} onClick={onClose}>
            {'\u2715'}
          </button>
        </div>
        <div class="sheet-body">{children}</div>
      </div>
    </div>
  );
}
