// What a failed start means for the user. The helper's messages are written for logs; for the
// failures whose cause is known, this says what to do about it. The Python client carries the
// same table.

/** Advice by the four-character status of the Linux backend's failures. */
const statusAdvice: Readonly<Record<string, (env: NodeJS.ProcessEnv) => string>> = {
  conn: (env) =>
    'No audio server could be reached. Check that PulseAudio or pipewire-pulse runs for this user, ' +
    `and that PULSE_SERVER (${env['PULSE_SERVER'] ?? 'unset'}) names it when it is set.`,
  time: () => 'The audio server did not answer within 5 s. It may be overloaded or stuck: try again, or restart it.',
  sink: () => 'The output device went away while the capture was being built. Try again.',
  strm: () =>
    "The audio server refused to record what the output device plays. Check the server's log, " +
    'and that the output device still exists.',
};

/** A sentence that says what to do about a failed start, when its cause is a known one. */
export function advice(helperMessage: string, env: NodeJS.ProcessEnv): string | undefined {
  // "... failed with OSStatus 1668247150 (conn).": the status and its four characters.
  const status = /OSStatus -?\d+ \((.{4})\)/.exec(helperMessage)?.[1];
  const forStatus = status === undefined ? undefined : statusAdvice[status];
  if (forStatus) return forStatus(env);
  if (/No default .*output device is available/.test(helperMessage)) {
    return 'There is no output device to capture: the audio server has no default output (sink). Connect or enable one.';
  }
  const process = /No Core Audio process object is available for PID (\d+)/.exec(helperMessage);
  if (process) {
    return (
      `Process ${process[1] ?? ''} has no audio connection, so it cannot be captured: a process must have ` +
      'opened audio output before the capture starts. Check the process IDs.'
    );
  }
  if (/permission/i.test(helperMessage)) {
    return 'The system refused the capture: grant the application permission to record system audio.';
  }
  return undefined;
}

/** The helper's message, behind advice when the cause is a known one. */
export function startFailureMessage(helperMessage: string, env: NodeJS.ProcessEnv): string {
  const hint = advice(helperMessage, env);
  return hint === undefined ? helperMessage : `${hint} (The helper said: ${helperMessage})`;
}
