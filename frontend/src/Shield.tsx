// The product's shield, drawn inline so its outline takes the current text colour; filled, it
// carries the green-to-blue gradient and a check mark.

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
