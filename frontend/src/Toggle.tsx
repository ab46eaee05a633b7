// The on/off switch of the settings dialog; a press asks for the opposite value.

export function Toggle({ on, onChange, labelledBy, describedBy }: { on: boolean; onChange: (on: boolean) => void; labelledBy?: string; describedBy?: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      class={`toggle${on ? ' on' : ''}`}
      onClick={() => onChange(!on)}
    >
      <span class="knob" aria-hidden="true" />
    </button>
  );
}
