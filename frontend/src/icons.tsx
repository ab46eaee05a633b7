// The shield and gear icons, drawn inline so they take the current text colour.

export function Shield({ size, filled = false }: { size: number; filled?: boolean }) {
  return (
    <svg class={`shield${filled ? ' shield-filled' : ''}`} width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      {filled && (
        <defs>
          <linearGradient id="qv-grad" x1="0" y1="0" x2="1" y2="1">
            <stop offset="0" stop-color="#34d399" />
            <stop offset="1" stop-color="#38bdf8" />
          </linearGradient>
        </defs>
      )}
      <path
        d="M12 2.3 4.2 5.4v6.1c0 4.9 3.3 8.9 7.8 10.2 4.5-1.3 7.8-5.3 7.8-10.2V5.4L12 2.3z"
        fill={filled ? 'url(#qv-grad)' : 'none'}
        stroke={filled ? 'none' : 'currentColor'}
        stroke-width="1.6"
        stroke-linejoin="round"
      />
      {filled && (
        <path d="m8.4 12.1 2.6 2.6 4.9-5" fill="none" stroke="#06281d" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" />
      )}
    </svg>
  );
}

/** Outline of an eight-toothed gear around the centre (12, 12). */
function gearPath(): string {
  const teeth = 8;
  const outer = 10;
  const inner = 7.6;
  const pts: string[] = [];
  for (let i = 0; i < teeth; i++) {
    const a = (i / teeth) * Math.PI * 2;
    const half = Math.PI / teeth;
    // Each tooth: rise, top, fall, then the root between teeth.
    const corners: [number, number][] = [
      [inner, a - half * 0.62],
      [outer, a - half * 0.36],
      [outer, a + half * 0.36],
      [inner, a + half * 0.62],
    ];
    for (const [r, ang] of corners) {
      pts.push(`${(12 + r * Math.cos(ang)).toFixed(2)} ${(12 + r * Math.sin(ang)).toFixed(2)}`);
    }
  }
  return `M${pts.join('L')}Z`;
}

const GEAR = gearPath();

export function Gear({ size }: { size: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <path d={GEAR} fill="none" stroke="currentColor" stroke-width="1.6" stroke-linejoin="round" />
      <circle cx="12" cy="12" r="3.2" fill="none" stroke="currentColor" stroke-width="1.6" />
    </svg>
  );
}
