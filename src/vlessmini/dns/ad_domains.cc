#include "vlessmini/dns/ad_domains.h"

namespace vlessmini {

const std::unordered_set<std::string_view>& adDomains() {
  static const std::unordered_set<std::string_view> domains = {
      // Ad networks, exchanges and ad serving.
      "doubleclick.net", "googlesyndication.com", "googleadservices.com", "2mdn.net",
      "adnxs.com", "criteo.com", "taboola.com", "outbrain.com", "pubmatic.com",
      "rubiconproject.com", "openx.net", "casalemedia.com", "adsrvr.org", "bidswitch.net",
      "smartadserver.com", "33across.com", "sharethrough.com", "media.net", "adform.net",
      "yieldmo.com", "amazon-adsystem.com", "serving-sys.com", "advertising.com",
      "adsafeprotected.com", "moatads.com",
      // Mobile advertising kits.
      "applovin.com", "vungle.com", "chartboost.com", "inmobi.com", "startapp.com",
      "ironsrc.com", "adcolony.com",
      // Web and app analytics and measurement.
      "google-analytics.com", "app-measurement.com", "scorecardresearch.com", "quantserve.com",
      "chartbeat.com", "hotjar.com", "mixpanel.com", "amplitude.com", "segment.io",
      "nr-data.net", "flurry.com", "demdex.net", "omtrdc.net",
      // Install attribution.
      "appsflyer.com", "adjust.com", "branch.io", "kochava.com", "singular.net",
      // Crash reporting.
      "crashlytics.com", "bugsnag.com", "instabug.com", "hockeyapp.net",
      // Particular ad and analytics hosts of larger providers, whose other names stay reachable.
      "adservice.google.com", "pixel.facebook.com", "an.facebook.com", "ads.linkedin.com",
      "analytics.twitter.com", "ads.yahoo.com", "analytics.yahoo.com", "analytics.tiktok.com",
      "ct.pinterest.com", "bat.bing.com", "unityads.unity3d.com", "stats.wp.com",
      "metrics.icloud.com", "iadsdk.apple.com", "mc.yandex.ru", "ad.mail.ru",
  };
  return domains;
}

bool isAdBlocked(std::string_view name) {
  const auto& domains = adDomains();
  while (!name.empty()) {
    if (domains.contains(name)) return true;
    size_t dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    name.remove_prefix(dot + 1);
  }
  return false;
}

}  // namespace vlessmini
