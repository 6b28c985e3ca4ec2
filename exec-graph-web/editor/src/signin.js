// Sign-in: a browser on the agent's own machine gets its token at once; any other browser is
// asked for the one-time password that the agent writes to its log.

function browserSid() {
  let sid = sessionStorage.getItem("sid");
  if (!sid) {
    sid = crypto.randomUUID ? crypto.randomUUID() : String(Math.random()).slice(2);
    sessionStorage.setItem("sid", sid);
  }
  return sid;
}

export async function requestToken(otp) {
  const q = new URLSearchParams({ sid: browserSid() });
  if (otp) q.set("otp", otp);
  const r = await fetch("/api/token?" + q.toString());
  return { status: r.status, text: await r.text() };
}

export const savedToken = () => localStorage.getItem("token");
export const keepToken = (token) => localStorage.setItem("token", token);
export const forgetToken = () => localStorage.removeItem("token");
