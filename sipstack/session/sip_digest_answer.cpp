#include "sip_digest_answer.h"

#include <cstdio>
#include <string>

#include "hal_digest.h"
#include "sip_text.h"

namespace {

PString first_param(const SIPHeaderD& header, const char* name) {
  PString value;
  header.GetParameter(name, value, 0);
  return value;
}

PString unquoted(const SIPHeaderD& header, const char* name) {
  PString value = first_param(header, name);
  UnquoteString(value);
  return value;
}

const char* text(const PString& value) { return static_cast<const char*>(value); }

}  // namespace

WWWAuthenticate sip_digest_answer_t::CleanUp(const WWWAuthenticate& header) {
  std::string printed = text(header.AsString());
  const size_t crlf = printed.find("\r\n");
  if (crlf != std::string::npos) printed.erase(crlf, 2);
  std::string flat;
  flat.reserve(printed.size());
  for (char c : printed)
    if (c != '\t') flat += c;
  return WWWAuthenticate(PString(flat.c_str()));
}

sip_digest_challenge_t sip_digest_answer_t::ReadChallenge(const SIPHeaderD& challenge) {
  sip_digest_challenge_t out;
  out.realm = unquoted(challenge, "realm");
  out.nonce = unquoted(challenge, "nonce");
  out.qop = unquoted(challenge, "qop");
  out.opaque = unquoted(challenge, "opaque");
  out.algorithm = first_param(challenge, "algorithm");
  return out;
}

PString sip_digest_answer_t::DigestUri(const SIPMessage& request) {
  SIPURI uri;
  request.GetRequestURI(uri);
  return uri.AsString(FALSE, TRUE, TRUE);
}

void sip_digest_answer_t::BuildCredentials(const sip_profile_t& profile, const SIPMessage& request,
                                           const sip_digest_challenge_t& challenge, uint32_t& nonce_count,
                                           SIPHeaderD& out) {
  const char* user = profile.get_auth_name() != nullptr ? profile.get_auth_name() : "";
  const char* password = profile.password != nullptr ? profile.password : "";
  const PString method = request.GetMethod();
  const PString uri = DigestUri(request);

  HASHHEX ha1 = {};
  HASHHEX ha2 = {};
  HASHHEX response = {};
  out.SetScheme("Digest");
  if (challenge.qop.IsEmpty()) {
    DigestCalcHA1_Sess(text(challenge.algorithm), user, text(challenge.realm), password, text(challenge.nonce), "",
                       ha1);
    DigestCalcHA2(text(method), text(uri), ha2);
    DigestCalcResponse(ha1, text(challenge.nonce), ha2, response);
    out.AddParameter("username", QuoteString(PString(user)));
    out.AddParameter("realm", QuoteString(challenge.realm));
    out.AddParameter("nonce", QuoteString(challenge.nonce));
    out.AddParameter("uri", QuoteString(uri));
    out.AddParameter("response", QuoteString(PString(response)));
  } else {
    // The client nonce is made from the qop text as offered, a list included.
    HASHHEX cnonce = {};
    DigestCalcHA2(text(challenge.qop), text(uri), cnonce);
    ++nonce_count;
    char nc[9];
    std::snprintf(nc, sizeof nc, "%08x", nonce_count);
    DigestCalcHA1_Sess(text(challenge.algorithm), user, text(challenge.realm), password, text(challenge.nonce),
                       cnonce, ha1);
    const PString qop = challenge.qop.Find(',') != P_MAX_INDEX ? PString("auth") : challenge.qop;
    DigestCalcHA2_Int(text(method), text(uri), text(qop), "", ha2);
    DigestCalcResponse_Qop(ha1, text(challenge.nonce), nc, cnonce, text(qop), ha2, response);
    out.AddParameter("username", QuoteString(PString(user)));
    out.AddParameter("realm", QuoteString(challenge.realm));
    out.AddParameter("nonce", QuoteString(challenge.nonce));
    out.AddParameter("uri", QuoteString(uri));
    out.AddParameter("response", QuoteString(PString(response)));
    out.AddParameter("cnonce", QuoteString(PString(cnonce)));
    out.AddParameter("nc", PString(nc));
    out.AddParameter("qop", qop);
  }
  if (!challenge.algorithm.IsEmpty()) out.AddParameter("algorithm", challenge.algorithm);
  if (!challenge.opaque.IsEmpty()) out.AddParameter("opaque", QuoteString(challenge.opaque));
}

void sip_digest_answer_t::SetCredentials(const sip_profile_t& profile, SIPMessage& request,
                                         const sip_digest_challenge_t& challenge, bool proxy, uint32_t& nonce_count) {
  if (proxy) {
    ProxyAuthorization credentials;
    BuildCredentials(profile, request, challenge, nonce_count, credentials);
    request.SetProxyAuthorization(credentials);
  } else {
    Authorization credentials;
    BuildCredentials(profile, request, challenge, nonce_count, credentials);
    request.SetAuthorization(credentials);
  }
}

void sip_digest_answer_t::SetCredentials(const sip_profile_t& profile, SIPMessage& request,
                                         const SIPHeaderD& challenge, bool proxy, uint32_t& nonce_count) {
  SetCredentials(profile, request, ReadChallenge(challenge), proxy, nonce_count);
}

bool sip_digest_answer_t::MakeRetry(uint32_t owner_word, const sip_profile_t& profile, const SIPMessage& request,
                                    const SIPMessage& response, bool proxy, bool restart_per_nonce,
                                    sip_digest_state_t& state, SIPMessage& retry) {
  sip_digest_challenge_t challenge;
  if (proxy) {
    ProxyAuthenticate header;
    if (!response.GetProxyAuthenticate(header)) return false;
    challenge = ReadChallenge(header);
  } else {
    WWWAuthenticate header;
    if (!response.GetWWWAuthenticate(header)) return false;
    challenge = ReadChallenge(CleanUp(header));
  }
  if (restart_per_nonce && !(challenge.nonce == state.last_nonce)) {
    state.nonce_count = 0;
    state.last_nonce = challenge.nonce;
  }

  SIPMessage copy(request);
  copy.SetFromTag(GenerateTag(owner_word));
  CSeq cseq;
  copy.GetCSeq(cseq);
  copy.SetCSeq(CSeq(cseq.GetMethod(), cseq.GetNumber() + 1));
  SetCredentials(profile, copy, challenge, proxy, state.nonce_count);
  Via top;
  if (copy.GetVia(0, top)) {
    top.SetBranch(GenerateBranch(owner_word));
    copy.SetVia(0, top);
  }
  retry = std::move(copy);
  return true;
}
