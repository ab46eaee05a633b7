// The settings gear, drawn inline so it takes the current text colour.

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
